// The silent update check of every full page load, with the stub bridge.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { BASE_URL, eventually, useBrowser, openApp, sandbox, signIn, StubBridge } from "./harness.mjs";

const CHECK = "plugin:updater|check";
const INSTALL = "plugin:updater|download_and_install";
const RESTART = "plugin:process|restart";
const FAILURE_TEXT = "[AutoUpdater] verificação silenciosa falhou:";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const session = useBrowser();

const updaterLog = () => session.app.consoleMessages.filter((m) => m.text.includes("[AutoUpdater]"));

describe("silent update check", () => {
  it("in a plain browser: no bridge, no update client loaded, no console entry", async () => {
    const context = await session.browser.newContext();
    try {
      const page = await context.newPage();
      const scripts = [];
      const consoleMessages = [];
      page.on("console", (m) => consoleMessages.push(m.text()));
      page.on("response", (r) => {
        if (r.request().resourceType() === "script") scripts.push(r.text().catch(() => ""));
      });
      await page.goto(`${BASE_URL}/`);
      await page.waitForSelector("#email");
      await sleep(1000);
      const bodies = await Promise.all(scripts);
      assert.ok(bodies.length > 0);
      assert.ok(!bodies.some((b) => b.includes(CHECK)), "a script with the update client was loaded");
      assert.deepEqual(consoleMessages.filter((t) => t.includes("[AutoUpdater]")), []);
    } finally {
      await context.close();
    }
  });

  it("checks once per full page load: not on the move to the documents, again after \"Sair\"", async () => {
    session.app = await openApp(session.browser);
    await signIn(session.app);
    await session.app.page.waitForSelector('button:has-text("Sair")');
    await sleep(1000);
    assert.equal(session.app.bridge.callsOf(CHECK).length, 1);
    assert.deepEqual(session.app.bridge.callsOf(CHECK)[0].args, {});

    await session.app.page.click('button:has-text("Sair")');
    await session.app.page.waitForURL(session.app.url("/"));
    await session.app.page.waitForSelector("#email");
    await eventually(() => session.app.bridge.callsOf(CHECK).length === 2, { message: "no check after the sign-out" });
    await session.app.page.reload();
    await eventually(() => session.app.bridge.callsOf(CHECK).length === 3, { message: "no check after a reload" });
    await sleep(500);
    assert.equal(session.app.bridge.callsOf(CHECK).length, 3);
    assert.deepEqual(session.app.bridge.callsOf(INSTALL), []);
    assert.deepEqual(updaterLog(), []);
  });

  it("writes a failed check to the console and nothing else", async () => {
    session.app = await openApp(session.browser);
    session.app.bridge.on(CHECK, () => StubBridge.reject("request to the feed failed: Could not connect"));
    await session.app.page.goto(session.app.url("/"));
    await session.app.page.waitForSelector("#email");
    const entry = await eventually(() => updaterLog()[0], { message: "no console entry" });
    assert.equal(entry.type, "error");
    assert.equal(entry.text, `${FAILURE_TEXT} request to the feed failed: Could not connect`);
    await sleep(300);
    assert.equal(updaterLog().length, 1);
    assert.deepEqual(session.app.toasts, []);
    assert.deepEqual(session.app.bridge.callsOf(INSTALL), []);
  });

  it("hands a newer release to download and install, then asks for the restart", async () => {
    session.app = await openApp(session.browser);
    session.app.bridge.on(CHECK, () => ({ rid: 7, currentVersion: "0.3.1", version: "0.4.0", date: null, body: null, rawJson: {} }));
    session.app.bridge.on(INSTALL, () => null);
    session.app.bridge.on(RESTART, () => null);
    await session.app.page.goto(session.app.url("/"));
    await eventually(() => session.app.bridge.callsOf(RESTART).length === 1, { message: "no restart" });
    assert.deepEqual(
      session.app.bridge.calls.map((c) => c.cmd).filter((c) => [CHECK, INSTALL, RESTART].includes(c)),
      [CHECK, INSTALL, RESTART],
    );
    const args = session.app.bridge.callsOf(INSTALL)[0].args;
    assert.equal(args.rid, 7);
    assert.match(args.onEvent, /^__CHANNEL__:\d+$/);
    assert.deepEqual(updaterLog(), []);
  });

  it("a refused download is written to the console; no restart", async () => {
    session.app = await openApp(session.browser);
    session.app.bridge.on(CHECK, () => ({ rid: 1, currentVersion: "0.3.1", version: "0.4.0", rawJson: {} }));
    session.app.bridge.on(INSTALL, () => StubBridge.reject("signature verification failed"));
    await session.app.page.goto(session.app.url("/"));
    const entry = await eventually(() => updaterLog()[0], { message: "no console entry" });
    assert.equal(entry.text, `${FAILURE_TEXT} signature verification failed`);
    await sleep(300);
    assert.deepEqual(session.app.bridge.callsOf(RESTART), []);
  });
});
