// Spreadsheet import on workbooks written here, in both formats the dialog offers.
import { readFileSync } from "node:fs";
import path from "node:path";
import { utils, write, type BookType, type WorkSheet } from "@e965/xlsx";
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("@/lib/shell", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

import { pickSpreadsheetItems, readSpreadsheetItems, workbookKind } from "@/lib/spreadsheet";

type Cell = string | number | boolean | Date | null;

function workbook(bookType: BookType, ...sheets: (Cell[][] | WorkSheet)[]): Uint8Array {
  const book = utils.book_new();
  sheets.forEach((sheet, i) =>
    utils.book_append_sheet(book, Array.isArray(sheet) ? utils.aoa_to_sheet(sheet) : sheet, `Folha${i + 1}`),
  );
  return new Uint8Array(write(book, { type: "array", bookType }));
}

const HEADER = ["Ferramenta", "Quantidade", "Observação"];

describe.each(["xlsx", "biff8"] as const)("reading a %s workbook", (format) => {
  it("keeps each cell's type, dates as serial day numbers", async () => {
    const bytes = workbook(format, [
      HEADER,
      ["Martelo", 2, "cabo de madeira"],
      ["Serra", true, new Date(Date.UTC(2026, 2, 5))],
      ["Chave 10 mm", "2 un", false],
    ]);
    expect(await readSpreadsheetItems(bytes)).toEqual([
      { name: "Martelo", quantity: 2, notes: "cabo de madeira" },
      { name: "Serra", quantity: true, notes: 46086 },
      { name: "Chave 10 mm", quantity: "2 un", notes: false },
    ]);
  });

  it("fills in the defaults and skips rows without values", async () => {
    const bytes = workbook(format, [
      ["Código", ...HEADER],
      ["X1", "Alicate", null, null],
      [null, null, null, null],
      ["X2", null, null, null],
      [null, "Trena", 1, "ok"],
    ]);
    expect(await readSpreadsheetItems(bytes)).toEqual([
      { name: "Alicate", quantity: "1", notes: "" },
      { name: undefined, quantity: "1", notes: "" },
      { name: "Trena", quantity: 1, notes: "ok" },
    ]);
  });

  it("recognises only the exact column names", async () => {
    const bytes = workbook(format, [
      ["ferramenta", " Quantidade", "Observações", "Quantidade "],
      ["Martelo", 5, "nota", 6],
    ]);
    expect(await readSpreadsheetItems(bytes)).toEqual([{ name: undefined, quantity: "1", notes: "" }]);
  });

  it("uses the leftmost of a repeated header", async () => {
    const bytes = workbook(format, [
      ["Ferramenta", "Ferramenta", "Quantidade"],
      ["Primeira", "Segunda", 3],
    ]);
    expect(await readSpreadsheetItems(bytes)).toEqual([{ name: "Primeira", quantity: 3, notes: "" }]);
  });

  it("reads only the first sheet and appends nothing for an empty or header-only one", async () => {
    const other = [HEADER, ["Martelo", 1, ""]];
    expect(await readSpreadsheetItems(workbook(format, [HEADER], other))).toEqual([]);
    expect(await readSpreadsheetItems(workbook(format, [], other))).toEqual([]);
  });
});

it("gives no value for an error cell", async () => {
  const sheet = utils.aoa_to_sheet([HEADER, ["Martelo", 1, "x"]]);
  sheet["B2"] = { t: "e", v: 0x07 };
  expect(await readSpreadsheetItems(workbook("xlsx", sheet))).toEqual([{ name: "Martelo", quantity: "1", notes: "x" }]);
});

describe("only workbooks are read", () => {
  const text = (t: string) => new TextEncoder().encode(t);
  const docx = new Uint8Array(readFileSync(path.resolve(__dirname, "../../../resources/template-equipment.docx")));
  const random = Uint8Array.from({ length: 4096 }, (_, i) => (i * 2654435761) >>> 24);
  it.each([
    ["text", text("Martelo\nSerra\n")],
    ["CSV with the header row", text("Ferramenta,Quantidade,Observação\nMartelo,2,novo\n")],
    ["PDF", text("%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\n%%EOF\n")],
    ["random bytes", random],
    ["a zip without xl/workbook.xml (a DOCX)", docx],
    ["a damaged workbook", workbook("xlsx", [HEADER, ["Martelo", 1, ""]]).slice(0, 200)],
    ["an empty file", new Uint8Array()],
  ])("%s is refused", async (_kind, bytes) => {
    await expect(readSpreadsheetItems(bytes)).rejects.toThrow();
  });

  it("tells the kinds apart by content", () => {
    expect(workbookKind(workbook("xlsx", [HEADER]))).toBe("xlsx");
    expect(workbookKind(workbook("biff8", [HEADER]))).toBe("xls");
    expect(workbookKind(docx)).toBeNull();
  });
});

describe("pickSpreadsheetItems", () => {
  beforeEach(() => invoke.mockReset());

  it("opens the dialog with the spreadsheet filter and reads the picked file by its path", async () => {
    invoke.mockResolvedValueOnce("/home/ana/itens.xls").mockResolvedValueOnce(
      Array.from(workbook("biff8", [HEADER, ["Martelo", 1, ""]])),
    );
    expect(await pickSpreadsheetItems()).toEqual([{ name: "Martelo", quantity: 1, notes: "" }]);
    expect(invoke.mock.calls).toEqual([
      [
        "plugin:dialog|open",
        { options: { multiple: false, directory: false, filters: [{ name: "Planilhas", extensions: ["xlsx", "xls"] }] } },
      ],
      ["plugin:fs|read_file", { path: "/home/ana/itens.xls" }],
    ]);
  });

  it("stops when the dialog is cancelled", async () => {
    invoke.mockResolvedValueOnce(null);
    expect(await pickSpreadsheetItems()).toBeNull();
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});
