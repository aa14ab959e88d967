// The filled templates converted by LibreOffice, as the program does on this platform: typical
// content fits one page, and the signature block is on the last page that holds text.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { fillTemplate } from "@/lib/documents";
import type { EquipmentItem } from "@/lib/equipment";
import { seed } from "../../../tests/sandbox/seed.mjs";

vi.mock("@/lib/shell", () => ({ invoke: vi.fn() }));

const resources = path.resolve(__dirname, "../../../resources");
const template = (kind: string) => new Uint8Array(readFileSync(path.join(resources, `template-${kind}.docx`)));

// Long names on both sides of the signature block, so each wraps as far as it typically does.
const employee = { id: 1, name: "Maria Aparecida dos Santos Figueiredo", phone: "+5511987654321", cpf: "123.456.789-00", position: "Auxiliar de Almoxarifado" };
const organization = { id: "o", alias: "Transportes Aurora Logística e Distribuição Ltda.", cnpj: "12.345.678/0001-90" };
const fiveItems: EquipmentItem[] = Array.from({ length: 5 }, (_, i) => ({
  name: `Parafusadeira de impacto sem fio 18 V modelo ${i + 1} com maleta`,
  quantity: i + 1,
  notes: "com duas baterias, carregador bivolt e jogo de pontas",
}));
const vehicles = seed().vehicles.map((v) => ({ ...v, specifications: `${v.specifications} cabine estendida com carroceria baú` }));

const cases: [string, string, EquipmentItem[] | undefined, (typeof vehicles)[number] | undefined][] = [
  ["equipment-5-items", "equipment", fiveItems, undefined],
  ["equipment-no-items", "equipment", [], undefined],
  ...vehicles.map((v) => [`vehicle-${v.id}`, "vehicle", undefined, v] as (typeof cases)[number]),
];

let dir: string;
beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "pelmora-template-pdf-"));
  const files: string[] = [];
  for (const [name, kind, itens, vehicle] of cases) {
    const file = path.join(dir, `${name}.docx`);
    writeFileSync(file, await fillTemplate(template(kind), employee, organization, itens, vehicle));
    files.push(file);
  }
  // A private profile: an instance of the user's own would take the conversion over.
  execFileSync(
    "soffice",
    [`-env:UserInstallation=file://${dir}/profile`, "--headless", "--convert-to", "pdf", "--outdir", dir, ...files],
    { stdio: "ignore", timeout: 120_000 },
  );
}, 150_000);
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const pageText = (pdf: string, page: number) =>
  execFileSync("pdftotext", ["-f", String(page), "-l", String(page), "-layout", pdf, "-"], { encoding: "utf8" });

describe.each(cases.map(([name]) => name))("%s under LibreOffice", (name) => {
  it("is one page, with the signature block on the last page that holds text", () => {
    const pdf = path.join(dir, `${name}.pdf`);
    const pages = Number(/^Pages:\s+(\d+)$/m.exec(execFileSync("pdfinfo", [pdf], { encoding: "utf8" }))![1]);
    expect(pages).toBe(1);
    let last = pages;
    // Only the footer ("Página n de m") on a page does not count as text.
    while (last > 1 && !pageText(pdf, last).replace(/Página \d+ de \d+/, "").trim()) last--;
    const text = pageText(pdf, last);
    expect(text).toMatch(/Maria Aparecida dos Santos Figueiredo\s+Transportes Aurora/);
    expect(text).toMatch(/Colaborador[\s\S]*Empresa\s*[\s\S]*Página 1 de 1/);
  });
});
