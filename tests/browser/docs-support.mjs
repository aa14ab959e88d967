// Shared pieces of the documents page's browser tests: the stub bridge's file service, dialog
// and conversion, the sandbox's request log, and the page's select boxes.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import JSZip from "jszip";
import { API_ROOT, SANDBOX_TOKEN, StubBridge, openApp } from "./harness.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

/** A one-page PDF, what the stub conversion answers. */
export const SMALL_PDF = Buffer.from(
  "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n" +
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n",
);

export const TODAY = (() => {
  const d = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return { day: `${d.getFullYear()} ${two(d.getMonth() + 1)} ${two(d.getDate())}`, date: `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}` };
})();

/** Makes a spreadsheet file from rows with the front-end's own copy of the reader. */
export async function spreadsheetFile(rows, bookType = "xlsx") {
  const XLSX = await import(path.join(ROOT, "frontend/node_modules/@e965/xlsx/xlsx.mjs"));
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), "Itens");
  const dir = mkdtempSync(path.join(tmpdir(), "pelmora-sheet-"));
  const file = path.join(dir, bookType === "xlsx" ? "itens.xlsx" : "itens.xls");
  writeFileSync(file, Buffer.from(XLSX.write(book, { type: "array", bookType })));
  return file;
}

/** The visible text of a DOCX's main document. */
export async function docxText(bytes) {
  const xml = await (await JSZip.loadAsync(bytes)).file("word/document.xml").async("string");
  return [...xml.matchAll(/<w:t(?: [^>]*)?>([^<]*)<\/w:t>/g)].map((m) => m[1]).join(" ");
}

/**
 * Opens the documents page signed in, with the stub bridge's file service reading the real
 * templates, the dialog answering `app.pick` and the conversion answering SMALL_PDF (as an array
 * of byte values). `app.conversions` holds every DOCX handed to the conversion; `app.hold()`
 * makes the next conversions wait until the returned function is called.
 */
export async function openDocs(browser, options = {}) {
  const app = await openApp(browser, { token: SANDBOX_TOKEN, ...options });
  app.pick = null;
  app.conversions = [];
  let gate = null;
  app.hold = () => {
    let release;
    gate = new Promise((resolve) => (release = resolve));
    return () => {
      gate = null;
      release();
    };
  };
  app.bridge.on("plugin:fs|read_file", ({ path: file, options: opts }) => {
    if (opts?.baseDir === 11) {
      if (!file.startsWith("resources/") || file.includes("..")) throw new Error(`forbidden path: ${file}`);
      return StubBridge.bytes(readFileSync(path.join(ROOT, file)));
    }
    return StubBridge.bytes(readFileSync(file));
  });
  app.bridge.on("plugin:dialog|open", () => app.pick);
  app.bridge.on("convert_docx_to_pdf", async ({ docxBytes }) => {
    app.conversions.push(Buffer.from(docxBytes));
    if (gate) await gate;
    return [...SMALL_PDF];
  });
  // The frame is mounted anew once the organizations have loaded; the pre-rendered cards before
  // that go away while the list loads.
  const organizations = app.page.waitForResponse((r) => r.url().startsWith(`${API_ROOT}/organizations`) && r.request().method() === "GET");
  await app.page.goto(app.url("/docs/"));
  await organizations;
  await app.page.getByText("Uso de Veículos da Empresa").first().waitFor();
  return app;
}

/** Opens card 0 (equipment) or 1 (vehicle) and waits for its list notifications. */
export async function openCard(app, index) {
  await app.page.getByRole("button", { name: "Gerar documento", exact: true }).nth(index).click();
  await app.page.getByRole("dialog").waitFor();
}

/** Types into a react-select and picks the first matching option. */
export async function pick(page, inputId, text) {
  await page.locator(`#${inputId}`).fill(text);
  await page.locator(`#${inputId}`).press("Enter");
}

/** The single-value text a react-select shows, or its placeholder. */
export async function shown(page, inputId) {
  return page.locator(`#${inputId}`).locator("xpath=ancestor::div[contains(@class,'-control')]").innerText();
}

export const apiRequests = async (sandbox) =>
  (await sandbox.requests()).map((r) => ({ ...r, route: r.path.replace(new URL(API_ROOT).pathname, "") }));

/** Creates records on the sandbox directly, as another client would. */
export async function sandboxPost(route, body) {
  const res = await fetch(`${API_ROOT}${route}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${SANDBOX_TOKEN}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return res.json();
}

export function pdfText(file) {
  return execFileSync("pdftotext", [file, "-"]).toString();
}
