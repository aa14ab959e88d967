// The equipment term end to end: stub bridge (real templates, a small PDF from the conversion)
// and the sandbox service.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { writeFileSync } from "node:fs";
import { describe, it } from "node:test";
import { eventually, useBrowser, sandbox, waitForToast } from "./harness.mjs";
import {
  SMALL_PDF,
  TODAY,
  apiRequests,
  docxText,
  openCard,
  openDocs,
  pick,
  sandboxPost,
  shown,
  spreadsheetFile,
} from "./docs-support.mjs";

const TAG = "Termo de Responsabilidade de Ferramentas e Equipamentos";
const TAG_QUERY = encodeURIComponent(TAG);
const SIGNER_ANA = '[{"name":"Ana Souza","contact":"+5511987654321","selfie":false,"idCard":false}]';
const SUBMIT = /^(Gerar documento e enviar para assinatura|Processando\.\.\.)$/;

const session = useBrowser();

const dialogOpen = async () => (await session.app.page.getByRole("dialog").count()) === 1;
const submitButton = () => session.app.page.getByRole("button", { name: SUBMIT });
const items = () => session.app.page.getByTestId("equipment-item");
/** The service steps of submissions: everything but the list requests. */
const serviceSteps = async () =>
  (await apiRequests(sandbox))
    .filter((r) => !/^\/(employees|vehicles|organizations)/.test(r.route))
    .map((r) => `${r.method} ${r.route}`);

async function openEquipment({ employee = "Ana" } = {}) {
  session.app ??= await openDocs(session.browser);
  await openCard(session.app, 0);
  await waitForToast(session.app, "Colaboradores carregados com sucesso.");
  if (employee) await pick(session.app.page, "employee-select-input", employee);
}

describe("equipment term", () => {
  it("creates the tag and the record when missing, sends the four parts and closes; the next one reuses the first found", async () => {
    await openEquipment();
    const { page } = session.app;
    await page.getByRole("button", { name: "Adicionar" }).click();
    await page.getByLabel("Nome do equipamento").fill("Furadeira de impacto");
    await page.locator("#equipment-0-notes").fill("Com maleta");
    session.app.pick = await spreadsheetFile([["Ferramenta", "Quantidade", "Observação"], ["Martelo de unha", 3, "cabo de fibra"]]);
    await page.getByRole("button", { name: "Importar planilha" }).click();
    await eventually(async () => (await items().count()) === 2, { message: "spreadsheet rows not appended" });
    assert.equal(await page.inputValue("#equipment-1-quantity"), "3");
    await page.screenshot({ path: `${process.env.SCREENSHOTS ?? "/tmp"}/docs-equipment-filled.png` });

    // The parts in the order the browser writes them: the order of the form data handed to it.
    await page.evaluate(() => {
      const send = XMLHttpRequest.prototype.send;
      window.__formParts = [];
      XMLHttpRequest.prototype.send = function (body) {
        if (body instanceof FormData)
          window.__formParts.push([...body.entries()].map(([k, v]) => (v instanceof File ? [k, v.name, v.type] : [k])));
        return send.call(this, body);
      };
    });
    await submitButton().click();
    await waitForToast(session.app, "Documento enviado para assinatura.", { kind: "success" });
    await eventually(async () => !(await dialogOpen()), { message: "dialog still open" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Gerar documento");

    const text = await docxText(session.app.conversions[0]);
    for (const expected of ["Transportes Aurora", "12.345.678/0001-90", "Ana Souza", "CPF 123.456.789-00", "Função Motorista", "+5511987654321", "Furadeira de impacto", "Com maleta", "Martelo de unha", "cabo de fibra", TODAY.date])
      assert.ok(text.includes(expected), `${expected} missing from the DOCX`);
    assert.deepEqual(
      session.app.bridge.callsOf("plugin:fs|read_file").at(-1).args,
      { path: "resources/template-equipment.docx", options: { baseDir: 11 } },
    );

    const all = await apiRequests(sandbox);
    assert.deepEqual(await serviceSteps(), [
      `GET /document-tags?org_id=org-aurora&name=${TAG_QUERY}`,
      "POST /document-tags?org_id=org-aurora",
      "GET /documents?org_id=org-aurora&type=Employee&record_id=emp-1&tag_id=tag-1",
      "POST /documents",
      "POST /sign",
    ]);
    const body = (route) => all.find((r) => r.method === "POST" && r.route.startsWith(route)).body;
    assert.equal(body("/document-tags"), `{"name":"${TAG}","type":["Employee"]}`);
    assert.equal(body("/documents"), '{"tag_id":"tag-1","type":"Employee","employee_id":"emp-1","organization_id":"org-aurora"}');
    const sign = all.find((r) => r.route === "/sign");
    assert.match(sign.headers["content-type"], /^multipart\/form-data; boundary=/);
    assert.equal(sign.headers.authorization, "Bearer sandbox-token");
    assert.deepEqual((await page.evaluate(() => window.__formParts))[0], [
      ["file", `Termo de Responsabilidade - Emitido em ${TODAY.day}.pdf`, "application/pdf"],
      ["orgId"],
      ["documentId"],
      ["signers"],
    ]);
    // The sandbox received the same parts, in the same order.
    assert.deepEqual(sign.parts.map((p) => p.name), ["file", "orgId", "documentId", "signers"]);
    const part = (name) => sign.parts.find((p) => p.name === name);
    assert.equal(part("file").filename, `Termo de Responsabilidade - Emitido em ${TODAY.day}.pdf`);
    assert.equal(part("file").mimeType, "application/pdf");
    assert.equal(part("file").sha256, createHash("sha256").update(SMALL_PDF).digest("hex"));
    assert.equal(part("orgId").value, "org-aurora");
    assert.equal(part("documentId").value, "doc-2");
    assert.equal(part("signers").value, SIGNER_ANA);
    assert.deepEqual(
      session.app.toasts.map((t) => t.text),
      ["Colaboradores carregados com sucesso.", "Documento enviado para assinatura."],
    );

    // Another tag of the same name and another record for Ana: the first of each is used.
    await sandboxPost("/document-tags?org_id=org-aurora", { name: TAG, type: ["Employee"] });
    await sandboxPost("/documents", { tag_id: "tag-1", type: "Employee", employee_id: "emp-1", organization_id: "org-aurora" });
    await sandbox.clearLog();
    await openEquipment();
    await submitButton().click();
    await waitForToast(session.app, "Documento enviado para assinatura.");
    await eventually(async () => !(await dialogOpen()));
    assert.deepEqual(await serviceSteps(), [
      `GET /document-tags?org_id=org-aurora&name=${TAG_QUERY}`,
      "GET /documents?org_id=org-aurora&type=Employee&record_id=emp-1&tag_id=tag-1",
      "POST /sign",
    ]);
    const uploads = await sandbox.uploads();
    assert.equal(uploads.length, 2);
    assert.equal(uploads[1].documentId, "doc-2");
    // The empty list of the second submission reaches the template as an empty table.
    assert.ok(!(await docxText(session.app.conversions[1])).includes("Martelo"));
  });

  it("a failed conversion or upload says only \"Erro ao gerar arquivo.\", logs the error and keeps the dialog and choices", async () => {
    await openEquipment();
    const { page } = session.app;
    await page.getByRole("button", { name: "Adicionar" }).click();
    await page.getByLabel("Nome do equipamento").fill("Serrote");
    session.app.bridge.on("convert_docx_to_pdf", () => {
      throw new Error("PDF não foi gerado. Verifique se o Microsoft Word está instalado.");
    });
    await submitButton().click();
    await waitForToast(session.app, "Erro ao gerar arquivo.", { kind: "error" });
    assert.deepEqual(await serviceSteps(), []);
    assert.ok(session.app.consoleMessages.some((m) => m.type === "error" && m.text.includes("PDF não foi gerado")));
    assert.equal(await dialogOpen(), true);
    assert.match(await shown(page, "employee-select-input"), /Ana Souza/);
    assert.equal(await page.getByLabel("Nome do equipamento").inputValue(), "Serrote");
    assert.equal(await submitButton().innerText(), "Gerar documento e enviar para assinatura");
    assert.equal(await submitButton().isEnabled(), true);

    await sandbox.fail({ method: "POST", path: "/sign", status: 500 });
    session.app.bridge.on("convert_docx_to_pdf", () => [...SMALL_PDF]);
    const before = session.app.toasts.length;
    await submitButton().click();
    await eventually(() => session.app.toasts.length > before);
    assert.deepEqual(session.app.toasts.slice(before), [{ kind: "error", text: "Erro ao gerar arquivo." }]);
    assert.equal(await dialogOpen(), true);
    // The tag and the record made before the failure stay on the service.
    assert.deepEqual((await serviceSteps()).filter((s) => s.startsWith("POST")), [
      "POST /document-tags?org_id=org-aurora",
      "POST /documents",
      "POST /sign",
    ]);
  });

  it("an employee whose record has no CPF or role gets lines to fill in by hand", async () => {
    await openEquipment({ employee: "Heitor" });
    await submitButton().click();
    await waitForToast(session.app, "Documento enviado para assinatura.");
    const text = await docxText(session.app.conversions[0]);
    assert.match(text, /CPF ______________ Função ______________/);
    assert.match(text, /CNPJ 12\.345\.678\/0001-90/);
  });

  it("refuses an employee without a phone and checks the choice on submit", async () => {
    await openEquipment({ employee: "Bruno" });
    const { page } = session.app;
    await waitForToast(session.app, "Colaborador sem número de WhatsApp.", { kind: "error" });
    assert.equal(await shown(page, "employee-select-input"), "Selecione o colaborador");
    await submitButton().click();
    await waitForToast(session.app, "Por favor, selecione um colaborador.", { kind: "error" });
    assert.equal(session.app.conversions.length, 0);
    assert.equal(session.app.bridge.callsOf("plugin:fs|read_file").length, 0);

    await pick(page, "employee-select-input", "Ana");
    const refusals = session.app.toasts.filter((t) => t.text === "Colaborador sem número de WhatsApp.").length;
    await pick(page, "employee-select-input", "Diego");
    await eventually(() => session.app.toasts.filter((t) => t.text === "Colaborador sem número de WhatsApp.").length > refusals);
    assert.match(await shown(page, "employee-select-input"), /^Ana Souza \(\+5511987654321\)/);
    // Backspace in the empty search clears the select: nothing changes.
    await page.locator("#employee-select-input").press("Backspace");
    assert.match(await shown(page, "employee-select-input"), /^Ana Souza/);
    // Offered all the same, labelled with empty parentheses.
    await page.locator("#employee-select-input").fill("Diego");
    assert.equal(await page.getByRole("option").first().innerText(), "Diego Alves ()");
  });

  it("Enter submits; while busy the button says \"Processando...\" and Enter does nothing; closing does not stop it", async () => {
    await openEquipment();
    const { page } = session.app;
    await page.getByRole("button", { name: "Adicionar" }).click();
    await page.getByLabel("Nome do equipamento").fill("Nível a laser");
    const release = session.app.hold();
    await page.getByLabel("Nome do equipamento").press("Enter");
    await eventually(() => session.app.conversions.length === 1, { message: "Enter did not submit" });
    assert.equal(await submitButton().innerText(), "Processando...");
    assert.equal(await submitButton().isDisabled(), true);
    await page.screenshot({ path: `${process.env.SCREENSHOTS ?? "/tmp"}/docs-equipment-busy.png` });
    await page.getByLabel("Nome do equipamento").press("Enter");
    await page.waitForTimeout(300);
    assert.equal(session.app.conversions.length, 1);

    await page.keyboard.press("Escape");
    assert.equal(await dialogOpen(), false);
    release();
    await waitForToast(session.app, "Documento enviado para assinatura.");
    const [upload] = await sandbox.uploads();
    assert.equal(upload.filename, `Termo de Responsabilidade - Emitido em ${TODAY.day}.pdf`);
    assert.ok((await docxText(session.app.conversions[0])).includes("Nível a laser"));
  });

  it("the quantity field's validation blocks the submit; an emptied quantity passes", async () => {
    await openEquipment();
    const { page } = session.app;
    await page.getByRole("button", { name: "Adicionar" }).click();
    for (const bad of ["0", "-2", "1.5"]) {
      await page.locator("#equipment-0-quantity").fill(bad);
      await submitButton().click();
      assert.notEqual(await page.locator("#equipment-0-quantity").evaluate((el) => el.validationMessage), "", bad);
    }
    await page.waitForTimeout(200);
    assert.equal(session.app.conversions.length, 0);
    await page.locator("#equipment-0-quantity").fill("");
    await submitButton().click();
    await waitForToast(session.app, "Documento enviado para assinatura.");
    assert.equal(session.app.conversions.length, 1);
  });

  it("import: appends to the list held when the rows are ready; cancel and a damaged file change nothing", async () => {
    await openEquipment();
    const { page } = session.app;
    const sheet = await spreadsheetFile(
      [["Ferramenta", "Quantidade", "Observação"], ["Alicate", "2 un", "isolado"], ["Trena", 0.5, null], [null, null, "só nota"]],
      "biff8",
    );
    let letGo;
    const picked = new Promise((resolve) => (letGo = resolve));
    session.app.bridge.on("plugin:dialog|open", async () => {
      await picked;
      return sheet;
    });
    await page.getByRole("button", { name: "Importar planilha" }).click();
    await page.getByRole("button", { name: "Adicionar" }).click();
    letGo();
    await eventually(async () => (await items().count()) === 4, { message: "rows not appended" });
    const names = await page.getByLabel("Nome do equipamento").evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(names, ["", "Alicate", "Trena", ""]);
    assert.equal(await page.inputValue("#equipment-1-quantity"), "");
    assert.equal(await page.inputValue("#equipment-2-quantity"), "0.5");
    assert.equal(await page.inputValue("#equipment-3-quantity"), "1");
    assert.equal(await page.inputValue("#equipment-3-notes"), "só nota");
    assert.deepEqual(session.app.bridge.callsOf("plugin:dialog|open")[0].args, {
      options: { multiple: false, directory: false, filters: [{ name: "Planilhas", extensions: ["xlsx", "xls"] }] },
    });
    assert.deepEqual(session.app.bridge.callsOf("plugin:fs|read_file").at(-1).args, { path: sheet });

    const toasts = session.app.toasts.length;
    session.app.bridge.on("plugin:dialog|open", () => null);
    await page.getByRole("button", { name: "Importar planilha" }).click();
    // Files that are no workbook, whatever their name says: the list stays, the console says why.
    const notWorkbooks = [
      ["damaged.xlsx", Buffer.from("PK\u0003\u0004 not a workbook")],
      ["notas.xlsx", Buffer.from("Martelo\nSerra\n")],
      ["itens.xls", Buffer.from("Ferramenta,Quantidade,Observação\nMartelo,2,novo\n")],
      ["manual.xlsx", Buffer.from("%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\n%%EOF\n")],
      ["ruido.xls", Buffer.from(Array.from({ length: 2048 }, (_, i) => (i * 2654435761) >>> 24))],
    ];
    for (const [name, bytes] of notWorkbooks) {
      const file = sheet.replace(/itens\.xls$/, name);
      writeFileSync(file, bytes);
      session.app.bridge.on("plugin:dialog|open", () => file);
      const logged = session.app.consoleMessages.filter((m) => m.type === "error" && m.text.startsWith("Falha ao importar planilha:")).length;
      await page.getByRole("button", { name: "Importar planilha" }).click();
      await eventually(
        () => session.app.consoleMessages.filter((m) => m.type === "error" && m.text.startsWith("Falha ao importar planilha:")).length > logged,
        { message: `no console entry for ${name}` },
      );
      assert.equal(await items().count(), 4, name);
    }
    assert.equal(session.app.toasts.length, toasts);
    // The list's remove button: exact hover colours, and it takes its own item out.
    const remove = page.getByRole("button", { name: "Remover" }).nth(1);
    await remove.hover();
    await page.waitForTimeout(200);
    assert.deepEqual(
      await remove.evaluate((el) => {
        const style = getComputedStyle(el);
        return [style.backgroundColor, style.borderColor, getComputedStyle(el.querySelector("svg")).color];
      }),
      ["rgb(254, 242, 242)", "rgb(254, 202, 202)", "rgb(239, 68, 68)"],
    );
    await remove.click();
    assert.deepEqual(await page.getByLabel("Nome do equipamento").evaluateAll((els) => els.map((e) => e.value)), ["", "Trena", ""]);
  });
});
