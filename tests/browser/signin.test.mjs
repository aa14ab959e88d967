import assert from "node:assert/strict";
import { describe, it } from "node:test";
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

const session = useBrowser();

async function credentials(page, email = SANDBOX_EMAIL, password = SANDBOX_PASSWORD) {
  await page.fill("#email", email);
  await page.fill("#password", password);
}

const posts = async (route) => (await sandbox.requests()).filter((r) => r.method === "POST" && r.path === `/api${route}`);

describe("credentials step", () => {
  it("shows and sends capitals of the e-mail in lower case, without an Authorization header", async () => {
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await page.locator("#email").pressSequentially("Teste@Pelmora.DEV");
    assert.equal(await page.inputValue("#email"), SANDBOX_EMAIL);
    await page.fill("#password", SANDBOX_PASSWORD);
    await page.click("button[type=submit]");
    await page.waitForSelector("#code");
    assert.match(await page.textContent("form >> xpath=.."), /Insira o código enviado para teste@pelmora\.dev\./);

    const [login] = await posts("/auth/legacy/login");
    assert.deepEqual(JSON.parse(login.body), { email: SANDBOX_EMAIL, password: SANDBOX_PASSWORD });
    assert.equal(login.headers.authorization, undefined);
    assert.equal(login.headers.accept, "application/json, text/plain, */*");
    assert.match(login.headers["content-type"], /^application\/json/);
    const [preflight] = (await sandbox.requests({ preflights: true })).filter((r) => r.method === "OPTIONS");
    assert.doesNotMatch(preflight.headers["access-control-request-headers"] ?? "", /authorization/i);
  });

  const failures = [
    { name: "400 means refused credentials", rule: { status: 400 }, text: "E-mail ou senha incorretos." },
    { name: "no answer is unexpected", rule: { drop: true }, text: "Erro inesperado. Tente novamente." },
    { name: "500 is unexpected", rule: { status: 500 }, text: "Erro inesperado. Tente novamente." },
  ];
  for (const { name, rule, text } of failures) {
    it(`login failure: ${name}; fields keep their values`, async () => {
      await sandbox.fail({ method: "POST", path: "/auth/legacy/login", ...rule });
      session.app = await openApp(session.browser);
      const { page } = session.app;
      await page.goto(session.app.url("/"));
      await credentials(page, SANDBOX_EMAIL, "errada");
      await page.click("button[type=submit]");
      await waitForToast(session.app, text, { kind: "error" });
      assert.equal(await page.inputValue("#email"), SANDBOX_EMAIL);
      assert.equal(await page.inputValue("#password"), "errada");
      assert.equal(await page.textContent("button[type=submit]"), "Avançar");
      assert.equal(await page.isEnabled("button[type=submit]"), true);
    });
  }

  it("reveals the password on the toggle", async () => {
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await page.fill("#password", "segredo");
    assert.equal(await page.getAttribute("#password", "type"), "password");
    await page.click("#password ~ button");
    assert.equal(await page.getAttribute("#password", "type"), "text");
    await page.click("#password ~ button");
    assert.equal(await page.getAttribute("#password", "type"), "password");
  });

  it("is busy while the login request runs and sends nothing more on a second press or Enter", async () => {
    await sandbox.fail({ method: "POST", path: "/auth/legacy/login", delay: 1500, times: 1 });
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await credentials(page);
    await page.click("button[type=submit]");
    await eventually(async () => (await page.textContent("button[type=submit]")) === "Aguarde...");
    assert.equal(await page.isDisabled("button[type=submit]"), true);
    await page.click("button[type=submit]", { force: true });
    await page.press("#password", "Enter");
    await page.waitForSelector("#code");
    assert.equal((await posts("/auth/legacy/login")).length, 1);
  });

  it("a 401 to the login ends the sign-in: notification, token gone, sign-in page loaded anew", async () => {
    await sandbox.fail({ method: "POST", path: "/auth/legacy/login", status: 401 });
    session.app = await openApp(session.browser, { storage: { selectedOrganization: "org-ipe" } });
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await credentials(page);
    // Stored only now, after the page's mount-time look-up, so the page stays on the sign-in.
    session.app.bridge.tokens.set("authToken", "stale");
    const loadsBefore = session.app.loads();
    await page.click("button[type=submit]");
    await waitForToast(session.app, "Erro inesperado. Tente novamente.", { kind: "error" });
    await eventually(() => session.app.loads() > loadsBefore, { message: "no new page load" });
    await page.waitForSelector("#email");
    assert.equal(session.app.bridge.tokens.has("authToken"), false);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.equal(await page.inputValue("#email"), "");
  });
});

describe("code step", () => {
  async function toCodeStep() {
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await credentials(page);
    await page.click("button[type=submit]");
    await page.waitForSelector("#code");
    return page;
  }

  it("sends the code exactly as typed; 400 shows the refusal and keeps the code", async () => {
    const page = await toCodeStep();
    await page.fill("#code", " 12 ab ");
    await page.click("button[type=submit]");
    await waitForToast(session.app, "Código de verificação inválido.", { kind: "error" });
    const [verify] = await posts("/auth/legacy/verify");
    assert.deepEqual(JSON.parse(verify.body), { email: SANDBOX_EMAIL, token: " 12 ab " });
    assert.equal(await page.inputValue("#code"), " 12 ab ");
    assert.equal(session.app.bridge.tokens.has("authToken"), false);
  });

  for (const [name, rule] of [["no answer", { drop: true }], ["500", { status: 500 }]]) {
    it(`verify failure (${name}) is unexpected`, async () => {
      const page = await toCodeStep();
      await sandbox.fail({ method: "POST", path: "/auth/legacy/verify", ...rule });
      await page.fill("#code", SANDBOX_CODE);
      await page.click("button[type=submit]");
      await waitForToast(session.app, "Erro inesperado. Tente novamente.", { kind: "error" });
      assert.equal(session.app.bridge.tokens.has("authToken"), false);
    });
  }

  it("is busy while verifying and sends one request", async () => {
    const page = await toCodeStep();
    await sandbox.fail({ method: "POST", path: "/auth/legacy/verify", delay: 1500, status: 400, times: 1 });
    await page.fill("#code", "999999");
    await page.click("button[type=submit]");
    await eventually(async () => (await page.textContent("button[type=submit]")) === "Verificando...");
    assert.equal(await page.isDisabled("button[type=submit]"), true);
    await page.press("#code", "Enter");
    await waitForToast(session.app, "Código de verificação inválido.");
    assert.equal((await posts("/auth/legacy/verify")).length, 1);
    assert.equal(await page.textContent("button[type=submit]"), "Concluir login");
  });

  it('"Voltar" shows the credentials step with the e-mail kept and the password empty and hidden', async () => {
    const page = await toCodeStep();
    await page.click("text=Voltar");
    await page.waitForSelector("#email");
    assert.equal(await page.inputValue("#email"), SANDBOX_EMAIL);
    assert.equal(await page.inputValue("#password"), "");
    assert.equal(await page.getAttribute("#password", "type"), "password");
  });

  it("stores the token, moves to /docs in place, and the next request carries the new token", async () => {
    const page = await toCodeStep();
    await page.evaluate(() => (window.__samePage = true));
    await page.fill("#code", SANDBOX_CODE);
    await page.click("button[type=submit]");
    await page.waitForURL(session.app.url("/docs/"));
    const token = session.app.bridge.tokens.get("authToken");
    assert.match(token, /^sandbox-/);
    assert.equal(await page.evaluate(() => window.__samePage), true, "the move was a full page load");
    const orgs = await eventually(async () => (await sandbox.requests()).find((r) => r.path === "/api/organizations"));
    assert.equal(orgs.headers.authorization, `Bearer ${token}`);
    assert.ok(session.app.pageRequests.some((r) => new URL(r.url).pathname === "/docs/index.txt"), "no /docs/index.txt fetch");
  });
});

describe("protected storage out of reach", () => {
  it("signs in all the same: the requests go out, and the token serves the run", async () => {
    session.app = await openApp(session.browser);
    const { page, bridge } = session.app;
    // As the shell answers without a Secret Service: a read fails until a token is held for the run.
    bridge.on("shell:token|load", ({ key }) => {
      if (!bridge.tokens.has(key)) throw "protected storage unavailable: could not read the secret: no session bus";
      return bridge.tokens.get(key);
    });
    await page.goto(session.app.url("/"));
    await credentials(page);
    await page.click("button[type=submit]");
    await page.waitForSelector("#code");
    await page.fill("#code", SANDBOX_CODE);
    await page.click("button[type=submit]");
    await page.waitForURL(session.app.url("/docs/"));
    const [login] = await posts("/auth/legacy/login");
    assert.equal(login.headers.authorization, undefined);
    const orgs = await eventually(async () => (await sandbox.requests()).find((r) => r.path === "/api/organizations"));
    assert.equal(orgs.headers.authorization, `Bearer ${bridge.tokens.get("authToken")}`);
    assert.ok(session.app.consoleMessages.some((m) => m.text.startsWith("attachToken: the token could not be read")));
  });
});

describe("start with a token stored", () => {
  it("goes straight to the documents page and no request checks the token", async () => {
    session.app = await openApp(session.browser, { token: SANDBOX_TOKEN });
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await page.waitForURL(session.app.url("/docs/"));
    await page.waitForSelector("text=Pelmora Forms");
    const paths = (await sandbox.requests()).map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(paths, ["GET /api/organizations"]);
  });
});

/** The shadow layers that draw something (the style framework adds transparent ones). */
const drawnShadow = (el) =>
  getComputedStyle(el)
    .boxShadow.split(/,(?![^(]*\))/)
    .map((layer) => layer.trim())
    .filter((layer) => layer !== "none" && !layer.startsWith("rgba(0, 0, 0, 0)"))
    .join(", ");

describe("look of the sign-in page", () => {
  it("uses the tokens: DM Sans, card shadow, focus border without outline, disabled button without shadow", async () => {
    await sandbox.fail({ method: "POST", path: "/auth/legacy/login", delay: 1500, times: 1 });
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    const root = await page.evaluate(() => {
      const css = getComputedStyle(document.documentElement);
      return ["--color-varl-blue-9", "--color-varl-neutral-13", "--color-red-5"].map((name) => css.getPropertyValue(name).trim());
    });
    assert.deepEqual(root, ["#cdf", "#fafbff", "#e7254f"]);
    const body = await page.evaluate(() => {
      const css = getComputedStyle(document.body);
      return { font: css.fontFamily, background: css.backgroundColor, smoothing: css.webkitFontSmoothing };
    });
    assert.deepEqual(body, { font: '"DM Sans", "DM Sans Fallback", sans-serif', background: "rgb(240, 242, 250)", smoothing: "antialiased" });
    assert.ok(await page.evaluate(() => document.fonts.check('16px "DM Sans"')));

    const card = page.locator("h1").locator("xpath=../..");
    assert.equal(await card.evaluate(drawnShadow), "rgba(61, 62, 68, 0.15) 0px 0px 16px 0px");

    await page.focus("#email");
    assert.equal(await page.$eval("#email", (input) => getComputedStyle(input).outlineStyle), "none");
    // The border colour changes with a short transition.
    await eventually(async () => (await page.$eval("#email", (input) => getComputedStyle(input.parentElement).borderColor)) === "rgb(37, 99, 235)", {
      message: "focused field border is not the primary blue",
    });

    const button = page.locator("button[type=submit]");
    assert.equal(await button.evaluate(drawnShadow), "rgba(37, 99, 235, 0.3) 0px 4px 16px 0px");
    await credentials(page);
    await button.click();
    await eventually(() => button.isDisabled());
    await eventually(async () => (await button.evaluate(drawnShadow)) === "", { message: "shadow stays on a disabled button" });
    await eventually(async () => (await button.evaluate((el) => getComputedStyle(el).backgroundColor)) === "rgb(195, 198, 212)", {
      message: "a disabled button is not neutral 9",
    });
  });

  it("raises notifications bottom right, coloured, bold, closing after 4000 ms", async () => {
    await sandbox.fail({ method: "POST", path: "/auth/legacy/login", status: 400 });
    session.app = await openApp(session.browser);
    const { page } = session.app;
    await page.goto(session.app.url("/"));
    await credentials(page);
    await page.click("button[type=submit]");
    const toast = page.locator(".Toastify__toast");
    await toast.waitFor();
    assert.equal(await page.locator(".Toastify__toast-container--bottom-right").count(), 1);
    assert.match(await toast.getAttribute("class"), /Toastify__toast-theme--colored/);
    assert.equal(await toast.evaluate((el) => getComputedStyle(el).fontWeight), "700");
    assert.match(await toast.evaluate((el) => getComputedStyle(el).fontFamily), /^"DM Sans"/);
    assert.equal(await page.locator(".Toastify__progress-bar").evaluate((el) => getComputedStyle(el).animationDuration), "4s");
  });
});
