// Spreadsheet import on workbooks written here, in both formats the dialog offers.
import { utils, write, type BookType, type WorkSheet } from "@e965/xlsx";
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("@/lib/shell", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

import { pickSpreadsheetItems, readSpreadsheetItems } from "@/lib/spreadsheet";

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
  it("keeps each cell's type, dates as serial day numbers", () => {
    const bytes = workbook(format, [
      HEADER,
      ["Martelo", 2, "cabo de madeira"],
      ["Serra", true, new Date(Date.UTC(2026, 2, 5))],
      ["Chave 10 mm", "2 un", false],
    ]);
    expect(readSpreadsheetItems(bytes)).toEqual([
      { name: "Martelo", quantity: 2, notes: "cabo de madeira" },
      { name: "Serra", quantity: true, notes: 46086 },
      { name: "Chave 10 mm", quantity: "2 un", notes: false },
    ]);
  });

  it("fills in the defaults and skips rows without values", () => {
    const bytes = workbook(format, [
      ["Código", ...HEADER],
      ["X1", "Alicate", null, null],
      [null, null, null, null],
      ["X2", null, null, null],
      [null, "Trena", 1, "ok"],
    ]);
    expect(readSpreadsheetItems(bytes)).toEqual([
      { name: "Alicate", quantity: "1", notes: "" },
      { name: undefined, quantity: "1", notes: "" },
      { name: "Trena", quantity: 1, notes: "ok" },
    ]);
  });

  it("recognises only the exact column names", () => {
    const bytes = workbook(format, [
      ["ferramenta", " Quantidade", "Observações", "Quantidade "],
      ["Martelo", 5, "nota", 6],
    ]);
    expect(readSpreadsheetItems(bytes)).toEqual([{ name: undefined, quantity: "1", notes: "" }]);
  });

  it("uses the leftmost of a repeated header", () => {
    const bytes = workbook(format, [
      ["Ferramenta", "Ferramenta", "Quantidade"],
      ["Primeira", "Segunda", 3],
    ]);
    expect(readSpreadsheetItems(bytes)).toEqual([{ name: "Primeira", quantity: 3, notes: "" }]);
  });

  it("reads only the first sheet and appends nothing for an empty or header-only one", () => {
    const other = [HEADER, ["Martelo", 1, ""]];
    expect(readSpreadsheetItems(workbook(format, [HEADER], other))).toEqual([]);
    expect(readSpreadsheetItems(workbook(format, [], other))).toEqual([]);
  });
});

it("gives no value for an error cell", () => {
  const sheet = utils.aoa_to_sheet([HEADER, ["Martelo", 1, "x"]]);
  sheet["B2"] = { t: "e", v: 0x07 };
  expect(readSpreadsheetItems(workbook("xlsx", sheet))).toEqual([{ name: "Martelo", quantity: "1", notes: "x" }]);
});

it("refuses a damaged workbook", () => {
  const bytes = workbook("xlsx", [HEADER, ["Martelo", 1, ""]]);
  expect(() => readSpreadsheetItems(bytes.slice(0, 200))).toThrow();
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
