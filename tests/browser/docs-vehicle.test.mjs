// The vehicle term end to end: stub bridge (real templates, a small PDF from the conversion)
// and the sandbox service.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { eventually, useBrowser, sandbox, waitForToast } from "./harness.mjs";
import { TODAY, apiRequests, docxText, openCard, openDocs, pick, shown } from "./docs-support.mjs";

const SUBMIT = /^(Gerar documento e enviar para assinatura|Processando\.\.\.)$/;
const LOADED = ["Colaboradores carregados com sucesso.", "Veículos carregados com sucesso."];

const session = useBrowser();

const dialogOpen = async () => (await session.app.page.getByRole("dialog").count()) === 1;
const submitButton = () => session.app.page.getByRole("button", { name: SUBMIT });
const field = (label) => session.app.page.getByLabel(label, { exact: true });
const fields = async () => {
  const out = {};
  for (const label of ["Prefixo", "Placa", "RENAVAM", "Quilometragem", "Marca/Modelo"]) out[label] = await field(label).inputValue();
  return out;
};

async function openVehicle({ employee = "Carla", vehicle = "A-101" } = {}) {
  session.app ??= await openDocs(session.browser);
  const seen = session.app.toasts.length;
  await openCard(session.app, 1);
  await eventually(() => LOADED.every((text) => session.app.toasts.slice(seen).some((t) => t.text === text)), {
    message: "lists not loaded",
  });
  if (employee) await pick(session.app.page, "employee-select-input", employee);
  if (vehicle) await pick(session.app.page, "vehicle-select-input", vehicle);
}

describe("vehicle term", () => {
  it("generates with the edits, tells both successes in order and closes; the next opening shows the loaded values", async () => {
    await openVehicle();
    const { page } = session.app;
    assert.deepEqual(await fields(), {
      Prefixo: "A-101",
      Placa: "ABC1D23",
      RENAVAM: "00123456789",
      Quilometragem: "154230",
      "Marca/Modelo": "Volkswagen Delivery 9.170",
    });
    assert.equal(await field("Prefixo").getAttribute("readonly"), "");
    // White text fields on the grey panel; the read-only ones keep their own grey.
    const background = (label) => field(label).evaluate((el) => getComputedStyle(el).backgroundColor);
    for (const label of ["RENAVAM", "Quilometragem", "Marca/Modelo"]) assert.equal(await background(label), "rgb(255, 255, 255)", label);
    assert.equal(await background("Prefixo"), "rgb(233, 234, 242)");
    await field("RENAVAM").fill("abc 123");
    await field("Marca/Modelo").fill("Volkswagen Express");
    assert.equal(await shown(page, "vehicle-select-input"), "A-101 (ABC1D23) - Volkswagen Express");
    await page.locator("#vehicle-select-input").click();
    assert.equal(await page.getByRole("option").first().innerText(), "A-101 (ABC1D23) - Volkswagen Delivery 9.170");
    // Escape closes the open menu only.
    await page.keyboard.press("Escape");
    assert.equal(await dialogOpen(), true);
    assert.equal(await page.getByRole("option").count(), 0);
    await field("Quilometragem").fill("1.5");
    await page.screenshot({ path: `${process.env.SCREENSHOTS ?? "/tmp"}/docs-vehicle-filled.png` });

    const before = session.app.toasts.length;
    await submitButton().click();
    await waitForToast(session.app, "Documento enviado para assinatura.");
    await eventually(async () => !(await dialogOpen()), { message: "dialog still open" });
    assert.deepEqual(session.app.toasts.slice(before).map((t) => t.text), ["Documento gerado com sucesso.", "Documento enviado para assinatura."]);

    const text = await docxText(session.app.conversions[0]);
    for (const expected of ["A-101", "ABC1D23", "abc 123", "1.5", "Volkswagen Express", "Carla Dias", "Transportes Aurora", TODAY.date])
      assert.ok(text.includes(expected), `${expected} missing from the DOCX`);
    assert.equal(session.app.bridge.callsOf("plugin:fs|read_file")[0].args.path, "resources/template-vehicle.docx");
    const [upload] = await sandbox.uploads();
    assert.equal(upload.filename, `Termo de Responsabilidade - Veículo A-101 - Emitido em ${TODAY.day}.pdf`);
    assert.deepEqual(upload.signers, [{ name: "Carla Dias", contact: "+5511912345678", selfie: false, idCard: false }]);
    const requests = await apiRequests(sandbox);
    assert.ok(
      requests.some((r) => r.route === "/document-tags?org_id=org-aurora&name=Termo%20de%20Responsabilidade%20de%20Uso%20de%20Ve%C3%ADculo"),
    );
    assert.ok(requests.some((r) => r.route === "/vehicles?limit=999&org_id=org-aurora"));

    await openVehicle({ employee: null });
    assert.equal((await fields()).RENAVAM, "00123456789");
    assert.equal((await fields())["Marca/Modelo"], "Volkswagen Delivery 9.170");
  });

  it("kilometers: the field shows the number it holds, \"NaN\" and \"0\" included; only a finite number submits", async () => {
    await openVehicle();
    const km = field("Quilometragem");
    const cases = [
      ["", "0"],
      ["12a", "NaN"],
      ["007", "7"],
      [" 15 ", "15"],
      ["1,5", "NaN"],
      ["1.5", "1.5"],
    ];
    for (const [typed, expected] of cases) {
      await km.fill(typed);
      assert.equal(await km.inputValue(), expected, `after ${JSON.stringify(typed)}`);
    }
    await km.fill("12a");
    await km.press("End");
    await km.press("4");
    assert.equal(await km.inputValue(), "NaN");
    await km.press("Backspace");
    assert.equal(await km.inputValue(), "NaN");
    await km.fill("");
    await km.pressSequentially("12.");
    assert.equal(await km.inputValue(), "12");
    // A value that is no finite number stops the submit (Enter or the button) with the field's
    // validation message, before the template is read or anything is sent.
    const message = () => km.evaluate((el) => el.validationMessage);
    await sandbox.clearLog();
    for (const typed of ["abc", "1e999"]) {
      await km.fill(typed);
      assert.equal(await message(), "Informe a quilometragem em números.", typed);
      await km.press("Enter");
      await submitButton().click();
    }
    await session.app.page.waitForTimeout(300);
    assert.equal(await km.inputValue(), "Infinity");
    assert.equal(session.app.bridge.callsOf("plugin:fs|read_file").length, 0);
    assert.equal(session.app.conversions.length, 0);
    assert.deepEqual(await sandbox.requests(), []);
    await km.fill("1e3");
    assert.equal(await message(), "");
    await km.press("Enter");
    await waitForToast(session.app, "Documento enviado para assinatura.");
    assert.match(await docxText(session.app.conversions[0]), /Quilometragem \(km\) 1000/);
  });

  it("picking a vehicle again drops the edits; clearing the select keeps vehicle and edits", async () => {
    await openVehicle();
    const { page } = session.app;
    await field("RENAVAM").fill("999");
    await page.locator("#vehicle-select-input").press("Backspace");
    assert.equal((await fields()).RENAVAM, "999");
    assert.match(await shown(page, "vehicle-select-input"), /^A-101 \(ABC1D23\)/);
    await pick(page, "vehicle-select-input", "A-101");
    assert.equal((await fields()).RENAVAM, "00123456789");
    await field("Marca/Modelo").fill("Outro");
    await pick(page, "vehicle-select-input", "A-103");
    assert.deepEqual(await fields(), {
      Prefixo: "A-103",
      Placa: "",
      RENAVAM: "00555666777",
      Quilometragem: "88000",
      "Marca/Modelo": "Renault Master",
    });
    assert.equal(await shown(page, "vehicle-select-input"), "A-103 () - Renault Master");
  });

  it("checks both choices, and reports each failure with its text, after \"Documento gerado com sucesso.\" for the service", async () => {
    await openVehicle({ vehicle: null });
    const { page } = session.app;
    await submitButton().click();
    await waitForToast(session.app, "Por favor, selecione um colaborador e um veículo", { kind: "error" });
    assert.equal(session.app.conversions.length, 0);

    await pick(page, "vehicle-select-input", "A-102");
    session.app.bridge.on("convert_docx_to_pdf", () => {
      throw new Error("PDF não foi gerado. Verifique se o Microsoft Word está instalado.");
    });
    await submitButton().click();
    await waitForToast(
      session.app,
      "Erro ao gerar arquivo: PDF não foi gerado. Verifique se o Microsoft Word está instalado.",
      { kind: "error" },
    );
    assert.equal(await dialogOpen(), true);

    session.app.bridge.on("convert_docx_to_pdf", () => [37, 80, 68, 70]);
    await sandbox.fail({ method: "POST", path: "/sign", status: 500 });
    const before = session.app.toasts.length;
    await submitButton().click();
    await waitForToast(session.app, "Erro ao gerar arquivo: AxiosError: Request failed with status code 500");
    assert.deepEqual(session.app.toasts.slice(before), [
      { kind: "success", text: "Documento gerado com sucesso." },
      { kind: "error", text: "Erro ao gerar arquivo: AxiosError: Request failed with status code 500" },
    ]);
    assert.equal(await dialogOpen(), true);
    assert.match(await shown(page, "employee-select-input"), /^Carla Dias/);
    assert.equal(await submitButton().isEnabled(), true);
    assert.equal(session.app.consoleMessages.filter((m) => m.type === "error" && !/Failed to load resource/.test(m.text)).length, 0);
    await page.screenshot({ path: `${process.env.SCREENSHOTS ?? "/tmp"}/docs-vehicle-failure.png` });
  });

  it("a failed vehicle list says so and leaves the employees; closing while busy still finishes with both notifications", async () => {
    await sandbox.fail({ method: "GET", path: "/vehicles", status: 500, times: 1 });
    session.app = await openDocs(session.browser);
    await openCard(session.app, 1);
    await waitForToast(session.app, "Erro ao buscar veículos", { kind: "error" });
    await waitForToast(session.app, "Colaboradores carregados com sucesso.");
    await session.app.page.locator("#vehicle-select-input").click();
    assert.equal(await session.app.page.getByText("No options").count(), 1);
    await session.app.page.keyboard.press("Escape");
    await session.app.page.keyboard.press("Escape");
    assert.equal(await dialogOpen(), false);

    await openVehicle();
    const release = session.app.hold();
    await submitButton().click();
    await eventually(() => session.app.conversions.length === 1);
    assert.equal(await submitButton().innerText(), "Processando...");
    await session.app.page.getByRole("button", { name: "Fechar" }).click();
    assert.equal(await dialogOpen(), false);
    const before = session.app.toasts.length;
    release();
    await waitForToast(session.app, "Documento enviado para assinatura.");
    assert.deepEqual(session.app.toasts.slice(before).map((t) => t.text), ["Documento gerado com sucesso.", "Documento enviado para assinatura."]);
  });
});
