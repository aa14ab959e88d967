// The documents page: its two cards and the dialog's opening, closing and focus.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { eventually, useBrowser, sandbox, waitForToast } from "./harness.mjs";
import { apiRequests, openCard, openDocs, pick, shown } from "./docs-support.mjs";

const session = useBrowser();

const dialogOpen = async () => (await session.app.page.getByRole("dialog").count()) === 1;
const employeeRequests = async () => (await apiRequests(sandbox)).filter((r) => r.route.startsWith("/employees?"));

describe("documents page", () => {
  it("shows the two cards with the same title and their own subtitles, and each dialog says the same", async () => {
    session.app = await openDocs(session.browser);
    const { page } = session.app;
    // CSS, not roles: while a dialog is open the page behind it is hidden from the accessibility tree.
    const cards = page.locator("button", { hasText: /^Gerar documento$/ });
    assert.equal(await cards.count(), 2);
    const subtitles = ["Recebimento de Ferramentas e Equipamentos", "Uso de Veículos da Empresa"];
    for (const [index, subtitle] of subtitles.entries()) {
      const trigger = cards.nth(index);
      assert.equal(await trigger.getAttribute("type"), "button");
      assert.equal(await trigger.getAttribute("aria-haspopup"), "dialog");
      assert.equal(await trigger.getAttribute("aria-expanded"), "false");
      await openCard(session.app, index);
      const dialog = page.getByRole("dialog", { name: "Termo de Responsabilidade" });
      assert.equal(await dialog.getAttribute("aria-describedby") !== null, true);
      assert.equal(await dialog.getByRole("heading", { level: 2 }).innerText(), "Termo de Responsabilidade");
      assert.equal(await dialog.locator("p").first().innerText(), subtitle);
      assert.equal(await trigger.getAttribute("aria-expanded"), "true");
      await waitForToast(session.app, "Colaboradores carregados com sucesso.");
      await page.screenshot({ path: `${process.env.SCREENSHOTS ?? "/tmp"}/docs-dialog-${index + 1}.png` });
      await page.getByRole("button", { name: "Fechar" }).click();
      assert.equal(await dialogOpen(), false);
    }
  });

  it("moves the focus into the dialog, keeps it there and gives it back to the card's button", async () => {
    session.app = await openDocs(session.browser);
    const { page } = session.app;
    await openCard(session.app, 1);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "employee-select-input");
    // Tab cycles inside the panel: select, select, submit button, close button, then the first again.
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), true);
    }
    await page.keyboard.press("Escape");
    assert.equal(await dialogOpen(), false);
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    assert.equal(focused, "Gerar documento");
    const index = await page.evaluate(() =>
      [...document.querySelectorAll("button")].filter((b) => b.textContent === "Gerar documento").indexOf(document.activeElement),
    );
    assert.equal(index, 1);
  });

  it("opens with Enter and Space on the focused button", async () => {
    session.app = await openDocs(session.browser);
    const { page } = session.app;
    const trigger = page.getByRole("button", { name: "Gerar documento", exact: true }).first();
    for (const key of ["Enter", "Space"]) {
      await trigger.focus();
      await page.keyboard.press(key);
      await page.getByRole("dialog").waitFor();
      await page.keyboard.press("Escape");
      assert.equal(await dialogOpen(), false);
    }
  });

  it("closes on a primary press on the overlay, not on a right-click or a Control-click", async () => {
    session.app = await openDocs(session.browser);
    const { page } = session.app;
    await openCard(session.app, 0);
    await page.mouse.click(20, 580, { button: "right" });
    assert.equal(await dialogOpen(), true);
    await page.keyboard.down("Control");
    await page.mouse.click(20, 580);
    await page.keyboard.up("Control");
    assert.equal(await dialogOpen(), true);
    // The overlay covers the header's selector: a click there lands on the overlay and closes.
    await page.mouse.click(560, 40);
    assert.equal(await dialogOpen(), false);
    assert.equal(await page.locator("[role=dialog]").count(), 0);
  });

  it("starts an empty form and asks for the lists again on every opening", async () => {
    session.app = await openDocs(session.browser);
    const { page } = session.app;
    await openCard(session.app, 0);
    await waitForToast(session.app, "Colaboradores carregados com sucesso.");
    await pick(page, "employee-select-input", "Ana");
    await page.getByRole("button", { name: "Adicionar" }).click();
    assert.match(await shown(page, "employee-select-input"), /Ana Souza/);
    await page.keyboard.press("Escape");
    await openCard(session.app, 0);
    await eventually(async () => (await employeeRequests()).length === 2, { message: "employees not asked again" });
    assert.equal(await shown(page, "employee-select-input"), "Selecione o colaborador");
    assert.equal(await page.getByTestId("equipment-item").count(), 0);
    const [first, second] = await employeeRequests();
    assert.equal(first.route, "/employees?limit=999&org_id=org-aurora&status=Active&is_active=true");
    assert.equal(second.route, first.route);
  });

  it("keeps a long list inside the panel: the body scrolls, the header and close button stay", async () => {
    session.app = await openDocs(session.browser);
    const { page } = session.app;
    await openCard(session.app, 0);
    for (let i = 0; i < 8; i++) await page.getByRole("button", { name: "Adicionar" }).click();
    const panel = await page.getByRole("dialog").boundingBox();
    assert.ok(panel.height <= 600 * 0.85 + 0.5, `panel ${panel.height}px tall`);
    const body = page.getByRole("dialog").locator("form").locator("xpath=..");
    await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
    assert.ok(await body.evaluate((el) => el.scrollTop > 0 && el.scrollHeight > el.clientHeight));
    const close = await page.getByRole("button", { name: "Fechar" }).boundingBox();
    const title = await page.getByRole("dialog").getByRole("heading").boundingBox();
    assert.ok(close.y >= panel.y && close.y < panel.y + 40);
    assert.ok(title.y >= panel.y && title.y < panel.y + 60);
    await page.screenshot({ path: `${process.env.SCREENSHOTS ?? "/tmp"}/docs-dialog-long-list.png` });
  });

  it("sends no list request without an organization", async () => {
    await sandbox.data({ organizations: [] });
    session.app = await openDocs(session.browser);
    await openCard(session.app, 1);
    await session.app.page.waitForTimeout(300);
    const lists = (await apiRequests(sandbox)).filter((r) => /^\/(employees|vehicles)/.test(r.route));
    assert.deepEqual(lists, []);
  });
});
