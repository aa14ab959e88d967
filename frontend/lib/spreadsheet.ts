import { read, utils } from "@e965/xlsx";
import { bridgeBytes } from "@/lib/documents";
import type { CellValue, EquipmentItem } from "@/lib/equipment";
import { invoke } from "@/lib/shell";

type Row = Record<string, CellValue | undefined>;

/**
 * The equipment items of a workbook (.xlsx or .xls, told apart by content): the first sheet's
 * header row names the columns; "Ferramenta", "Quantidade" and "Observação" are used, exactly.
 */
export function readSpreadsheetItems(bytes: Uint8Array): EquipmentItem[] {
  const workbook = read(bytes);
  const first = workbook.SheetNames[0];
  if (first === undefined) return [];
  const rows = utils.sheet_to_json<Row>(workbook.Sheets[first]);
  return rows.map((row) => ({
    name: row["Ferramenta"],
    quantity: row["Quantidade"] ?? "1",
    notes: row["Observação"] ?? "",
  }));
}

/**
 * Lets the user pick a spreadsheet and reads its items; null when the dialog was cancelled.
 * A file that cannot be read or parsed rejects.
 */
export async function pickSpreadsheetItems(): Promise<EquipmentItem[] | null> {
  const path = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: {
      multiple: false,
      directory: false,
      filters: [{ name: "Planilhas", extensions: ["xlsx", "xls"] }],
    },
  });
  if (typeof path !== "string" || path === "") return null;
  const answer = await invoke<unknown>("plugin:fs|read_file", { path });
  return readSpreadsheetItems(bridgeBytes(answer));
}
