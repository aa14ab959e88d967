import { bridgeBytes } from "@/lib/documents";
import type { CellValue, EquipmentItem } from "@/lib/equipment";
import { invoke } from "@/lib/shell";

type Row = Record<string, CellValue | undefined>;

const OLE2_MAGIC = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1];

/** The entry names of a zip archive's central directory; null when the bytes are no zip archive. */
export function zipEntryNames(bytes: Uint8Array): string[] | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 22 || view.getUint32(0, true) !== 0x04034b50) return null;
  // The end-of-central-directory record: 22 bytes plus a comment of at most 65535.
  let end = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 0xffff); i--) {
    if (view.getUint32(i, true) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) return null;
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const names: string[] = [];
  const decoder = new TextDecoder();
  for (let n = 0; n < count; n++) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== 0x02014b50) return null;
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    if (at + 46 + nameLength > bytes.length) return null;
    names.push(decoder.decode(bytes.subarray(at + 46, at + 46 + nameLength)));
    at += 46 + nameLength + extraLength + commentLength;
  }
  return names;
}

/** "xlsx" for a zip package holding xl/workbook.xml, "xls" for an OLE2 compound file, else null. */
export function workbookKind(bytes: Uint8Array): "xlsx" | "xls" | null {
  if (bytes.length >= OLE2_MAGIC.length && OLE2_MAGIC.every((b, i) => bytes[i] === b)) return "xls";
  return zipEntryNames(bytes)?.includes("xl/workbook.xml") ? "xlsx" : null;
}

/**
 * The equipment items of a workbook (.xlsx or .xls, told apart by content): the first sheet's
 * header row names the columns; "Ferramenta", "Quantidade" and "Observação" are used, exactly.
 * Anything that is neither kind of workbook is refused before the reader sees it: the reader
 * would take text, CSV and most other bytes as a sheet of comma-separated values.
 */
export async function readSpreadsheetItems(bytes: Uint8Array): Promise<EquipmentItem[]> {
  if (!workbookKind(bytes)) throw new Error("o arquivo não é uma planilha .xlsx ou .xls");
  // The reader is large and needed only here: it is fetched on the first import.
  const { read, utils } = await import("@e965/xlsx");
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
 * A file that cannot be read or is no workbook rejects.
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
