// Shared pieces of the browser tests: Chromium, the sandbox service's control requests, and a page
// of the exported front-end with a stub bridge standing in for the shell.
import assert from "node:assert/strict";
import { after, before, beforeEach } from "node:test";
import { chromium } from "playwright-core";

export const BASE_URL = (process.env.BROWSER_BASE_URL ?? "http://127.0.0.1:45123").replace(/\/$/, "");
export const API_ROOT = process.env.PELMORA_API_ROOT ?? "http://127.0.0.1:47811/api";
export const SANDBOX_URL = new URL(API_ROOT).origin;

export const SANDBOX_EMAIL = "teste@pelmora.dev";
export const SANDBOX_PASSWORD = "pelmora123";
export const SANDBOX_CODE = "123456";
export const SANDBOX_TOKEN = "sandbox-token";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, chromiumSandbox: false });
}

async function control(method, route, body) {
  const res = await fetch(`${SANDBOX_URL}/__control${route}`, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const value = await res.json();
  if (!res.ok) throw new Error(`sandbox control ${route}: ${JSON.stringify(value)}`);
  return value;
}

/** The sandbox service's control requests. */
export const sandbox = {
  reset: () => control("POST", "/reset"),
  /** {method?, path, status?, body?: "non-json", drop?: true, delay?: ms, times?: n}; path as under the API root. */
  fail: (rule) => control("POST", "/fail", rule),
  data: (lists) => control("POST", "/data", lists),
  clearLog: () => control("DELETE", "/requests"),
  uploads: () => control("GET", "/uploads"),
  /** Logged requests, preflights left out unless asked for. */
  async requests({ preflights = false } = {}) {
    const all = await control("GET", "/requests");
    return preflights ? all : all.filter((r) => r.method !== "OPTIONS");
  },
};

/** Page-side stand-in of the shell's bridge; talks to Node through one exposed function. */
function stubBridgeScript() {
  if (window.top !== window) return;
  const callbacks = new Map();
  let nextId = 1;
  const toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  window.__PELMORA__ = {
    invoke(cmd, args) {
      const wire = args instanceof Uint8Array ? { __bytes: toBase64(args) } : JSON.parse(JSON.stringify(args ?? {}));
      return window.__pelmoraStub(cmd, wire).then((reply) => {
        if (reply && typeof reply === "object" && "__reject" in reply) throw reply.__reject;
        if (reply && typeof reply === "object" && "__bytes" in reply) return fromBase64(reply.__bytes);
        return reply === undefined ? null : reply;
      });
    },
    registerCallback(fn, once = false) {
      const id = nextId++;
      callbacks.set(id, { fn, once });
      return id;
    },
    __callback(id, message) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(message);
    },
  };
  // Report every notification as it appears, so tests see those that a page load replaces.
  new MutationObserver(() => {
    for (const toast of document.querySelectorAll(".Toastify__toast:not([data-stub-seen])")) {
      toast.setAttribute("data-stub-seen", "");
      const kind = (toast.className.match(/Toastify__toast--(\w+)/) ?? [])[1] ?? "default";
      const body = toast.querySelector(".Toastify__toast-body") ?? toast;
      window.__pelmoraToast(kind, body.textContent ?? "");
    }
  }).observe(document, { childList: true, subtree: true });
}

/** A stub bridge: the token store ("shell:token|…"), a log of calls, and per-command handlers. */
export class StubBridge {
  constructor() {
    this.tokens = new Map();
    this.calls = [];
    this.handlers = new Map([
      ["shell:token|load", ({ key }) => this.tokens.get(key) ?? null],
      ["shell:token|save", ({ key, value }) => (this.tokens.set(key, value), null)],
      ["shell:token|clear", ({ key }) => (this.tokens.delete(key), null)],
      ["plugin:updater|check", () => null],
    ]);
  }
  /** Handler(args, {page}) returns a JSON value, StubBridge.bytes(u8) or StubBridge.reject(value). */
  on(cmd, handler) {
    this.handlers.set(cmd, handler);
  }
  static bytes(u8) {
    return { __bytes: Buffer.from(u8).toString("base64") };
  }
  static reject(value) {
    return { __reject: value };
  }
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  async dispatch(cmd, wire, page) {
    const args = wire && typeof wire === "object" && "__bytes" in wire ? Buffer.from(wire.__bytes, "base64") : wire;
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) return StubBridge.reject(`Command ${cmd} not found`);
    try {
      const value = await handler(args, { page });
      return value === undefined ? null : value;
    } catch (error) {
      return StubBridge.reject(String(error?.message ?? error));
    }
  }
}

/**
 * A fresh browser context and page with the stub bridge. Options: token (stored before the first
 * load), storage (local-storage entries set before the first load), viewport.
 */
export async function openApp(browser, { token, storage, viewport = { width: 800, height: 600 } } = {}) {
  const context = await browser.newContext({ viewport });
  const bridge = new StubBridge();
  if (token) bridge.tokens.set("authToken", token);
  const toasts = [];
  const consoleMessages = [];
  const pageRequests = [];
  let page;
  await context.exposeFunction("__pelmoraStub", (cmd, wire) => bridge.dispatch(cmd, wire, page));
  await context.exposeFunction("__pelmoraToast", (kind, text) => void toasts.push({ kind, text }));
  await context.addInitScript(stubBridgeScript);
  if (storage) {
    // Seeds once per tab: later loads (after a sign-out, say) must see what the page left.
    await context.addInitScript((entries) => {
      if (window.top !== window || !location.protocol.startsWith("http")) return;
      if (sessionStorage.getItem("__stub_seeded")) return;
      sessionStorage.setItem("__stub_seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  page = await context.newPage();
  // A page paints before its code runs: a test acts once the code has taken the page over.
  for (const method of ["goto", "reload"]) {
    const navigate = page[method].bind(page);
    page[method] = async (...args) => {
      const response = await navigate(...args);
      await page.waitForFunction(() => Object.keys(document).some((key) => key.startsWith("__reactContainer")));
      return response;
    };
  }
  page.on("console", (msg) => consoleMessages.push({ type: msg.type(), text: msg.text() }));
  page.on("pageerror", (error) => consoleMessages.push({ type: "pageerror", text: String(error) }));
  page.on("request", (req) => pageRequests.push({ method: req.method(), url: req.url(), headers: req.headers() }));
  let loads = 0;
  page.on("load", () => loads++);
  return {
    context,
    page,
    bridge,
    toasts,
    consoleMessages,
    pageRequests,
    loads: () => loads,
    url: (path = "/") => BASE_URL + path,
    close: () => context.close(),
  };
}

/** Waits until a notification with this text has been shown (also one that a page load removed). */
export async function waitForToast(app, text, { kind, timeout = 10000 } = {}) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const found = app.toasts.find((t) => t.text === text && (!kind || t.kind === kind));
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`no notification "${text}"; seen: ${JSON.stringify(app.toasts)}`);
}

/** Polls fn until it returns a truthy value. */
export async function eventually(fn, { timeout = 10000, message = "condition not met" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`${message} (last: ${JSON.stringify(last)})`);
}

/** Signs in through the page's two steps with the sandbox's account. */
export async function signIn(app, { email = SANDBOX_EMAIL } = {}) {
  const { page } = app;
  await page.goto(app.url("/"));
  await page.fill("#email", email);
  await page.fill("#password", SANDBOX_PASSWORD);
  await page.click("button[type=submit]");
  await page.waitForSelector("#code");
  await page.fill("#code", SANDBOX_CODE);
  await page.click("button[type=submit]");
  await page.waitForURL(app.url("/docs/"));
}

/**
 * One browser per test file and a fresh sandbox before every test. The test puts the page it
 * opens into `session.app`; it is closed before the next test and at the end.
 */
export function useBrowser() {
  const session = { browser: undefined, app: undefined };
  before(async () => {
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.app?.close();
    await session.browser?.close();
  });
  beforeEach(async () => {
    await sandbox.reset();
    await session.app?.close();
    session.app = undefined;
  });
  return session;
}
