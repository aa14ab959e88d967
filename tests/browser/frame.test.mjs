import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import {
  eventually,
  useBrowser,
  openApp,
  sandbox,
  SANDBOX_CODE,
  SANDBOX_EMAIL,
  SANDBOX_PASSWORD,
  SANDBOX_TOKEN,
  waitForToast,
} from "./harness.mjs";

const A = { id: "org-a", alias: "Alfa Serviços" };
const B = { id: "org-b", alias: "Construtora Ipê" };

const SINGLE = ".organization-select__single-value";
const PLACEHOLDER = ".organization-select__placeholder";

const session = useBrowser();
beforeEach(async () => {
  await sandbox.data({ organizations: [A, B] });
});

async function openDocs(options = {}) {
  session.app = await openApp(session.browser, { token: SANDBOX_TOKEN, ...options });
  await session.app.page.goto(session.app.url("/docs/"));
  return session.app.page;
}

const stored = (page) => page.evaluate(() => localStorage.getItem("selectedOrganization"));

async function shownOrganization(page, alias) {
  await eventually(async () => (await page.locator(SINGLE).allTextContents())[0] === alias, {
    message: `selector does not show ${alias}`,
  });
}

describe("organization choice", () => {
  const cases = [
    { name: "nothing stored: the first entry, nothing stored", storage: undefined, shows: A.alias, keeps: null },
    { name: "B stored: B", storage: { selectedOrganization: B.id }, shows: B.alias, keeps: B.id },
    { name: "a vanished id stored: the first entry, the old id kept", storage: { selectedOrganization: "org-gone" }, shows: A.alias, keeps: "org-gone" },
  ];
  for (const { name, storage, shows, keeps } of cases) {
    it(name, async () => {
      const page = await openDocs({ storage });
      await shownOrganization(page, shows);
      assert.equal(await stored(page), keeps);
    });
  }

  it("picking B stores it, makes it current, and it is current again after a restart", async () => {
    const page = await openDocs();
    await shownOrganization(page, A.alias);
    await page.click(".organization-select__control");
    await page.click(`.organization-select__option:has-text("${B.alias}")`);
    await shownOrganization(page, B.alias);
    assert.equal(await stored(page), B.id);
    await page.goto(session.app.url("/"));
    await page.waitForURL(session.app.url("/docs/"));
    await shownOrganization(page, B.alias);
  });

  it("clearing (clear control or Backspace) changes nothing", async () => {
    const page = await openDocs({ storage: { selectedOrganization: B.id } });
    await shownOrganization(page, B.alias);
    await page.click(".organization-select__clear-indicator");
    await shownOrganization(page, B.alias);
    await page.click(".organization-select__input");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Escape");
    await shownOrganization(page, B.alias);
    assert.equal(await stored(page), B.id);
  });

  it("finds an organization by part of its alias in another case without accents, or part of its id", async () => {
    const page = await openDocs();
    await shownOrganization(page, A.alias);
    for (const typed of ["ipe", "IPÊ", "org-b"]) {
      await page.fill(".organization-select__input", typed);
      const options = await page.locator(".organization-select__option").allTextContents();
      assert.deepEqual(options, [B.alias], `typed ${typed}`);
    }
  });

  it("an empty list shows the placeholder, no options and no notification", async () => {
    await sandbox.data({ organizations: [] });
    const page = await openDocs();
    await page.waitForSelector(`${PLACEHOLDER}:has-text("Selecione a empresa")`);
    await page.click(".organization-select__control");
    await page.waitForSelector('.organization-select__menu-notice--no-options:has-text("No options")');
    assert.deepEqual(session.app.toasts, []);
  });

  it("hides header, page and footer while the list loads", async () => {
    await sandbox.fail({ method: "GET", path: "/organizations", delay: 2000, times: 1 });
    const page = await openDocs();
    await eventually(async () => (await page.locator("header").count()) === 0, { message: "header shown while loading" });
    assert.equal(await page.locator("footer").count(), 0);
    await page.waitForSelector("header");
    await page.waitForSelector("footer");
  });
});

describe("failed organization list", () => {
  const failures = [
    { name: "500", rule: { status: 500 } },
    { name: "403", rule: { status: 403 } },
    { name: "a body that is not a list", rule: { body: "non-json" } },
    { name: "no answer", rule: { drop: true } },
  ];
  for (const { name, rule } of failures) {
    it(`${name}: console entry, notification, no options, an entry without a label; sign-in state kept`, async () => {
      await sandbox.fail({ method: "GET", path: "/organizations", ...rule });
      const page = await openDocs({ storage: { selectedOrganization: B.id } });
      await waitForToast(session.app, "Erro ao buscar organizações", { kind: "error" });
      await eventually(() => session.app.consoleMessages.some((m) => m.type === "error" && m.text.startsWith("Erro ao buscar organizações:")));
      await page.waitForSelector("header");
      assert.deepEqual(await page.locator(SINGLE).allTextContents(), [""]);
      assert.equal(await page.locator(".organization-select__clear-indicator").count(), 1);
      await page.click(".organization-select__control");
      await page.waitForSelector(".organization-select__menu-notice--no-options");
      assert.equal(session.app.bridge.tokens.get("authToken"), SANDBOX_TOKEN);
      assert.equal(await stored(page), B.id);
      assert.equal(new URL(page.url()).pathname, "/docs/");
    });
  }

  it("401 ends the sign-in: console entry and notification, token and choice cleared, sign-in page", async () => {
    await sandbox.fail({ method: "GET", path: "/organizations", status: 401 });
    const page = await openDocs({ storage: { selectedOrganization: B.id } });
    await waitForToast(session.app, "Erro ao buscar organizações", { kind: "error" });
    await page.waitForURL(session.app.url("/"));
    await page.waitForSelector("#email");
    assert.equal(session.app.bridge.tokens.has("authToken"), false);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.ok(session.app.consoleMessages.some((m) => m.text.startsWith("Erro ao buscar organizações:")));
  });
});

describe("header and footer", () => {
  it('"Sair" sends no request, clears token and choice, and loads the empty sign-in page', async () => {
    const page = await openDocs({ storage: { selectedOrganization: B.id } });
    await shownOrganization(page, B.alias);
    await sandbox.clearLog();
    const loadsBefore = session.app.loads();
    await page.click('button:has-text("Sair")');
    await page.waitForURL(session.app.url("/"));
    await page.waitForSelector("#email");
    await eventually(() => session.app.loads() > loadsBefore, { message: "no full page load" });
    assert.deepEqual(await sandbox.requests({ preflights: true }), []);
    assert.equal(session.app.bridge.tokens.has("authToken"), false);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.equal(await page.inputValue("#email"), "");
  });

  it('"Sair" retries a failed token removal once; when the token stays it says so and stays, with no reload loop', async () => {
    const page = await openDocs({ storage: { selectedOrganization: B.id } });
    await shownOrganization(page, B.alias);
    let failures = 1;
    const clear = session.app.bridge.handlers.get("shell:token|clear");
    session.app.bridge.on("shell:token|clear", (args) => {
      if (failures-- > 0) throw new Error("Secret Service unavailable");
      return clear(args);
    });
    const loadsBefore = session.app.loads();
    await page.click('button:has-text("Sair")');
    await page.waitForSelector("#email");
    assert.equal(session.app.bridge.callsOf("shell:token|clear").length, 2);
    assert.equal(session.app.bridge.tokens.has("authToken"), false);
    await eventually(() => session.app.loads() > loadsBefore, { message: "no full page load" });
    await page.waitForTimeout(1000);
    assert.equal(session.app.loads(), loadsBefore + 1);
    assert.equal(new URL(page.url()).pathname, "/");

    // The store refuses for good: the token would bring the sign-in page straight back here.
    session.app.bridge.tokens.set("authToken", SANDBOX_TOKEN);
    await page.goto(session.app.url("/docs/"));
    await shownOrganization(page, A.alias);
    failures = Infinity;
    const loads = session.app.loads();
    const attempts = session.app.bridge.callsOf("shell:token|clear").length;
    await page.click('button:has-text("Sair")');
    await waitForToast(session.app, "Não foi possível sair: a sessão não pôde ser apagada. Tente novamente.", { kind: "error" });
    await page.waitForTimeout(1000);
    assert.equal(session.app.bridge.callsOf("shell:token|clear").length, attempts + 2);
    assert.equal(session.app.loads(), loads);
    assert.equal(new URL(page.url()).pathname, "/docs/");
    assert.ok(session.app.consoleMessages.some((m) => m.type === "error" && m.text.includes("token not removed")));
  });

  it('shows the title, and the footer line starting with "v0.3.1" right of the logo', async () => {
    const page = await openDocs();
    await shownOrganization(page, A.alias);
    assert.equal(await page.textContent("header p"), "Pelmora Forms");
    const line = await page.textContent("footer p");
    assert.match(line, /^v0\.3\.1 \| /);
    const logo = page.locator('footer img[alt="Desenvolvido por Varlune"]');
    assert.equal(await logo.getAttribute("src"), "/logos/DevelopedBy.svg");
    assert.ok(await logo.evaluate((img) => img.complete && img.naturalWidth === 289));
    const [logoBox, lineBox] = [await logo.boundingBox(), await page.locator("footer p").boundingBox()];
    assert.ok(logoBox.x < lineBox.x);
  });
});

describe("move from the sign-in page to the documents page", () => {
  it("fetches /docs/index.txt in place and keeps a showing notification", async () => {
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await page.fill("#email", SANDBOX_EMAIL);
    await page.fill("#password", SANDBOX_PASSWORD);
    await page.click("button[type=submit]");
    await page.fill("#code", "000000");
    await page.click("button[type=submit]");
    await waitForToast(session.app, "Código de verificação inválido.");
    const loadsBefore = session.app.loads();
    await page.fill("#code", SANDBOX_CODE);
    await page.click("button[type=submit]");
    await page.waitForURL(session.app.url("/docs/"));
    await shownOrganization(page, A.alias);
    assert.equal(await page.locator('.Toastify__toast:has-text("Código de verificação inválido.")').count(), 1);
    assert.equal(session.app.loads(), loadsBefore, "the move was a full page load");
    const txt = session.app.pageRequests.find((r) => new URL(r.url).pathname === "/docs/index.txt");
    assert.ok(txt, "no /docs/index.txt fetch");
    assert.ok(session.app.bridge.callsOf("plugin:updater|check").length <= 1, "update check ran again");
  });
});

describe("routes", () => {
  it("every page declares pt-BR; /404 is the framework's not-found page, an unknown path the sign-in page", async () => {
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/404"));
    assert.equal(await page.getAttribute("html", "lang"), "pt-BR");
    assert.equal(await page.title(), "404: This page could not be found.");
    assert.match(await page.textContent("body"), /404\s*This page could not be found\./);
    await page.goto(session.app.url("/nada/aqui"));
    await page.waitForSelector("#email");
    assert.equal(await page.getAttribute("html", "lang"), "pt-BR");
  });
});
