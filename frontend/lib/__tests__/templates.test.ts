// fillTemplate on the two templates installed beside the program.
import { readFileSync } from "node:fs";
import path from "node:path";
import JSZip from "jszip";
import { listCommands } from "docx-templates";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fillTemplate } from "@/lib/documents";
import type { Employee, Organization, Vehicle } from "@/lib/records";
import { seed } from "../../../tests/sandbox/seed.mjs";

vi.mock("@/lib/shell", () => ({ invoke: vi.fn() }));

const resources = path.resolve(__dirname, "../../../resources");
const template = (kind: "equipment" | "vehicle") =>
  new Uint8Array(readFileSync(path.join(resources, `template-${kind}.docx`)));

const employee: Employee = {
  id: "e-7",
  name: "Joana Ribeiro",
  phone: "+55 11 91234-5678",
  cpf: "123.456.789-00",
  role: "Almoxarife",
};
const organization: Organization = { id: "org-1", alias: "Construtora Aurora", cnpj: "12.345.678/0001-90" };
const vehicle: Vehicle = {
  id: "v-1",
  prefix: "V-12",
  plate: "ABC1D23",
  tax_id: "01234567890",
  kilometers: 12345,
  specifications: "Fiat Strada",
};

/** The visible text of the filled document, one line per paragraph. */
async function documentText(docx: Uint8Array): Promise<string> {
  const xml = await (await JSZip.loadAsync(docx)).file("word/document.xml")!.async("string");
  const paragraphs = xml.match(/<w:p[ >][\s\S]*?<\/w:p>|<w:p\/>/g) ?? [];
  return paragraphs
    .map((p) =>
      [...p.matchAll(/<w:t(?: [^>]*)?>([^<]*)<\/w:t>|<w:tab\/>/g)]
        .map((m) => (m[1] === undefined ? "\t" : m[1]))
        .join("")
        .replace(/&amp;/g, "&"),
    )
    .map((line) => line + "\n")
    .join("");
}

/** The equipment template with one command replaced, to try what a template may not do. */
async function withCommand(command: string): Promise<Uint8Array> {
  const zip = await JSZip.loadAsync(template("equipment"));
  const xml = await zip.file("word/document.xml")!.async("string");
  zip.file("word/document.xml", xml.replace("{employee.phone}", command));
  return zip.generateAsync({ type: "uint8array" });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(2026, 2, 5, 10, 30));
});
afterEach(() => vi.useRealTimers());

describe("equipment template", () => {
  it("prints the organization, the employee, every item and the date", async () => {
    const itens = [
      { name: "Furadeira de impacto", quantity: "1", notes: "Com maleta" },
      { name: "Trena 5 m", quantity: 3, notes: "" },
      { name: "Capacete", quantity: "2", notes: "Tamanho G" },
    ];
    const text = await documentText(await fillTemplate(template("equipment"), employee, organization, itens, undefined));
    for (const expected of ["Construtora Aurora", "12.345.678/0001-90", "Joana Ribeiro", "123.456.789-00", "Almoxarife", "+55 11 91234-5678", "05/03/2026"])
      expect(text).toContain(expected);
    // One table row per item, in list order, with its three cells.
    expect(text).toMatch(/Furadeira de impacto\n1\nCom maleta\nTrena 5 m\n3\n\nCapacete\n2\nTamanho G\n/);
    expect(text).not.toContain("{");
  });

  it("leaves the table empty for an empty list and prints absent fields as empty text", async () => {
    const text = await documentText(
      await fillTemplate(template("equipment"), { id: 1, name: "Sem Telefone" }, organization, [
        { quantity: "1", notes: "" },
      ], undefined),
    );
    expect(text).toContain("Sem Telefone");
    expect(text).toMatch(/Observações\n\n1\n\n/);
    const empty = await documentText(await fillTemplate(template("equipment"), employee, organization, [], undefined));
    expect(empty).toMatch(/Observações\n3\. Declaração/);
  });
  it("prints text between double bars as text, never as document markup", async () => {
    const note = "||<w:p><w:r><w:t>injected</w:t></w:r></w:p>||";
    const itens = [{ name: "Alicate", quantity: "1", notes: note }];
    const filled = await fillTemplate(template("equipment"), employee, organization, itens, undefined);
    const xml = await (await JSZip.loadAsync(filled)).file("word/document.xml")!.async("string");
    expect(xml).not.toContain("<w:t>injected</w:t>");
    expect(xml).toContain("&lt;w:t&gt;injected&lt;/w:t&gt;");
  });
});

describe("vehicle template", () => {
  it("prints the vehicle's data with the form's edits", async () => {
    const edited = { ...vehicle, kilometers: 1.5, specifications: "Fiat Toro" };
    const text = await documentText(await fillTemplate(template("vehicle"), employee, organization, undefined, edited));
    for (const expected of ["V-12", "ABC1D23", "01234567890", "1.5", "Fiat Toro", "Joana Ribeiro", "Construtora Aurora", "05/03/2026"])
      expect(text).toContain(expected);
  });

  it("prints a vehicle field the record lacks as empty text, and not-a-number as NaN", async () => {
    const { plate: _plate, tax_id: _taxId, ...bare } = vehicle;
    const text = await documentText(
      await fillTemplate(template("vehicle"), employee, organization, undefined, { ...bare, kilometers: NaN }),
    );
    expect(text).toMatch(/Placa\n\nRENAVAM\n\nQuilometragem \(km\)\nNaN\n/);
  });
});

it.each(["equipment", "vehicle"] as const)("the %s template fills without an organization", async (kind) => {
  const docx = await fillTemplate(template(kind), employee, null, kind === "equipment" ? [] : undefined, kind === "vehicle" ? vehicle : undefined);
  expect(await documentText(docx)).toContain("Joana Ribeiro");
});

it.each(["equipment", "vehicle"] as const)("the %s template reads only the template data's keys", async (kind) => {
  const commands = await listCommands(template(kind) as unknown as ArrayBuffer, ["{", "}"]);
  expect(commands.length).toBeGreaterThan(5);
  for (const { code } of commands) {
    const names = code.replace(/"[^"]*"/g, '""').match(/(?<![.\w$])[$A-Za-z_][\w$]*/g) ?? [];
    for (const name of names)
      expect(["vehicle", "employee", "itens", "organization", "date", "item", "$item", "IN"]).toContain(name);
  }
});

describe("CPF, role and CNPJ under the names a service may use", () => {
  const LINE = "______________";
  const { employees, organizations } = seed();
  const byId = <T extends { id?: unknown }>(list: T[], id: string) => list.find((r) => r.id === id)!;
  const rows = async (kind: "equipment" | "vehicle", who: Employee, org: Organization | null) => {
    const text = await documentText(
      await fillTemplate(template(kind), who, org, kind === "equipment" ? [] : undefined, kind === "vehicle" ? vehicle : undefined),
    );
    const row = (label: string) => new RegExp(`^${label}\n(.*)$`, "m").exec(text)?.[1];
    return { cpf: row("CPF"), role: row("Função"), cnpj: row("CNPJ") };
  };

  // The sandbox's seeds: one record with each name, one with none.
  it.each([
    ["emp-1", "org-aurora", { cpf: "123.456.789-00", role: "Motorista", cnpj: "12.345.678/0001-90" }],
    ["emp-3", "org-ipe", { cpf: "345.678.901-22", role: "Almoxarife", cnpj: "98.765.432/0001-10" }],
    ["emp-4", "org-serra", { cpf: "456.789.012-33", role: "Ajudante", cnpj: LINE }],
    ["emp-8", "org-serra", { cpf: LINE, role: LINE, cnpj: LINE }],
  ])("%s of %s", async (employeeId, orgId, expected) => {
    const who = byId(employees, employeeId) as Employee;
    const org = byId(organizations, orgId) as Organization;
    for (const kind of ["equipment", "vehicle"] as const) expect(await rows(kind, who, org)).toEqual(expected);
  });

  it("prints the line for empty values and for a missing organization, and takes the first name present", async () => {
    const who = { id: 1, name: "X", phone: "1", cpf: "", tax_id: "111", document: "222", role: "", position: "", job_title: "Chefe" };
    expect(await rows("equipment", who, { id: "o", cnpj: "", tax_id: "" })).toEqual({ cpf: "111", role: "Chefe", cnpj: LINE });
    expect(await rows("vehicle", who, null)).toMatchObject({ cnpj: LINE });
  });
});

describe("filling fails", () => {
  it.each([
    ["a field of a key without value", "{vehicle.prefix}", /TypeError/],
    ["an unknown name", "{colaborador.nome}", /ReferenceError/],
    ["a whole record", "{employee}", /object/i],
  ])("for %s", async (_case, command, error) => {
    await expect(fillTemplate(await withCommand(command), employee, organization, [], undefined)).rejects.toThrow(error);
  });

  it("for bytes that are no DOCX", async () => {
    await expect(
      fillTemplate(new TextEncoder().encode("not a zip"), employee, organization, [], undefined),
    ).rejects.toThrow();
  });
});
