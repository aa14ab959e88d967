// The road of one document, with the bridge and the service client replaced.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const get = vi.fn();
const post = vi.fn();
vi.mock("@/lib/shell", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));
vi.mock("@/lib/api", async (original) => ({
  ...(await original<typeof import("@/lib/api")>()),
  api: { get: (...a: unknown[]) => get(...a), post: (...a: unknown[]) => post(...a) },
}));

import {
  convertDocxToPdf,
  fileDay,
  findOrCreateDocument,
  makePdfFile,
  readTemplate,
  templateDate,
  uploadForSignature,
} from "@/lib/documents";
import { equipmentTerm, vehicleTerm } from "@/lib/termProfiles";

beforeEach(() => {
  invoke.mockReset();
  get.mockReset();
  post.mockReset();
});

describe("dates and file names", () => {
  const day = new Date(2026, 2, 5, 23, 59);
  it("writes 5 March 2026 as the file name's day and the template's date", () => {
    expect(fileDay(day)).toBe("2026 03 05");
    expect(templateDate(day)).toBe("05/03/2026");
  });
  it("names the PDF after the term", () => {
    expect(equipmentTerm.pdfFileName("2026 03 05")).toBe("Termo de Responsabilidade - Emitido em 2026 03 05.pdf");
    expect(vehicleTerm.pdfFileName("2026 03 05", { id: 1, prefix: "V-12" })).toBe(
      "Termo de Responsabilidade - Veículo V-12 - Emitido em 2026 03 05.pdf",
    );
    expect(vehicleTerm.pdfFileName("2026 03 05", { id: 1 } as never)).toBe(
      "Termo de Responsabilidade - Veículo  - Emitido em 2026 03 05.pdf",
    );
  });
  it("makes an in-memory PDF file", async () => {
    const file = makePdfFile("a.pdf", new Uint8Array([37, 80, 68, 70]));
    expect([file.name, file.type]).toEqual(["a.pdf", "application/pdf"]);
    expect(new Uint8Array(await file.arrayBuffer())).toEqual(new Uint8Array([37, 80, 68, 70]));
  });
});

describe("bridge calls", () => {
  it("reads the template from the resource directory, as raw bytes or as numbers", async () => {
    invoke.mockResolvedValueOnce(new Uint8Array([1, 2])).mockResolvedValueOnce([3, 4]);
    expect(await readTemplate("template-vehicle.docx")).toEqual(new Uint8Array([1, 2]));
    expect(await readTemplate("template-vehicle.docx")).toEqual(new Uint8Array([3, 4]));
    expect(invoke).toHaveBeenCalledWith("plugin:fs|read_file", {
      path: "resources/template-vehicle.docx",
      options: { baseDir: 11 },
    });
  });

  it("sends the DOCX as an array of byte values and takes either answer form", async () => {
    invoke.mockResolvedValueOnce([37, 80, 255]).mockResolvedValueOnce(new Uint8Array([0, 9]));
    expect(await convertDocxToPdf(new Uint8Array([0, 128, 255]))).toEqual(new Uint8Array([37, 80, 255]));
    expect(invoke).toHaveBeenCalledWith("convert_docx_to_pdf", { docxBytes: [0, 128, 255] });
    expect(await convertDocxToPdf(new Uint8Array([1]))).toEqual(new Uint8Array([0, 9]));
  });

  it("fails with the command's error text", async () => {
    invoke.mockRejectedValueOnce("PDF não foi gerado. Verifique se o Microsoft Word está instalado.");
    await expect(convertDocxToPdf(new Uint8Array([1]))).rejects.toBe(
      "PDF não foi gerado. Verifique se o Microsoft Word está instalado.",
    );
  });
});

describe("findOrCreateDocument", () => {
  const org = { id: "org-1", alias: "A" };
  const tag = "Termo de Responsabilidade de Uso de Veículo";

  it("creates the tag and the record when both are missing", async () => {
    get.mockResolvedValueOnce({ data: { records: [] } }).mockResolvedValueOnce({ data: { records: [] } });
    post.mockResolvedValueOnce({ data: { id: "t-9" } }).mockResolvedValueOnce({ data: { id: "d-5" } });
    expect(await findOrCreateDocument("e-1", org, tag)).toEqual({ document_id: "d-5" });
    expect(get.mock.calls).toEqual([
      [`/document-tags?org_id=org-1&name=${tag}`],
      ["/documents?org_id=org-1&type=Employee&record_id=e-1&tag_id=t-9"],
    ]);
    expect(post.mock.calls).toEqual([
      ["document-tags?org_id=org-1", { name: tag, type: ["Employee"] }],
      ["documents", { tag_id: "t-9", type: "Employee", employee_id: "e-1", organization_id: "org-1" }],
    ]);
    expect(Object.keys(post.mock.calls[1][1])).toEqual(["tag_id", "type", "employee_id", "organization_id"]);
  });

  it("reuses the first tag and the first record found", async () => {
    get
      .mockResolvedValueOnce({ data: { records: [{ id: 4 }, { id: 5 }] } })
      .mockResolvedValueOnce({ data: { records: [{ id: 8 }, { id: 9 }] } });
    expect(await findOrCreateDocument(3, org, tag)).toEqual({ document_id: 8 });
    expect(get.mock.calls[1][0]).toBe("/documents?org_id=org-1&type=Employee&record_id=3&tag_id=4");
    expect(post).not.toHaveBeenCalled();
  });

  it("fails on an answer without records, and sends nothing for an organization without id", async () => {
    get.mockResolvedValueOnce({ data: "<html>" });
    await expect(findOrCreateDocument(3, org, tag)).rejects.toThrow(TypeError);
    get.mockReset();
    await expect(findOrCreateDocument(3, {}, tag)).rejects.toThrow();
    expect(get).not.toHaveBeenCalled();
  });
});

describe("uploadForSignature", () => {
  afterEach(() => vi.restoreAllMocks());
  it("posts the four parts in order, the signer written without whitespace", async () => {
    post.mockResolvedValueOnce({ data: "" });
    const file = makePdfFile("Termo.pdf", new Uint8Array([37]));
    await uploadForSignature(file, 77, { id: 1, name: "Joana", phone: "+5511" }, { id: "org-1" });
    const [path, body] = post.mock.calls[0] as [string, FormData];
    expect(path).toBe("sign");
    expect([...body.keys()]).toEqual(["file", "orgId", "documentId", "signers"]);
    expect((body.get("file") as File).name).toBe("Termo.pdf");
    expect(body.get("orgId")).toBe("org-1");
    expect(body.get("documentId")).toBe("77");
    expect(body.get("signers")).toBe('[{"name":"Joana","contact":"+5511","selfie":false,"idCard":false}]');
  });
});
