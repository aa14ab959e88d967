// The road of one document: template read, filling, conversion, PDF file, document record on the
// service and the signature request.
import { format } from "date-fns";
import { toast } from "react-toastify";
import { api } from "@/lib/api";
import { invoke } from "@/lib/shell";
import type { EquipmentItem } from "@/lib/equipment";
import type { Employee, Organization, RecordList, Vehicle } from "@/lib/records";
import type { TermProfile } from "@/lib/termProfiles";

/** The file service's base directory for the folder that holds the executable. */
export const RESOURCE_BASE_DIR = 11;

/** The record the templates read; a key without value is present and undefined. */
export interface TemplateData {
  vehicle: Vehicle | undefined;
  employee: Employee;
  itens: EquipmentItem[] | undefined;
  organization: Organization | undefined;
  date: string;
}

/** Today as "YYYY MM DD", the day in the PDF's file name. */
export function fileDay(now: Date = new Date()): string {
  return format(now, "yyyy MM dd");
}

/** Today as "DD/MM/YYYY", the template's `date`. */
export function templateDate(now: Date = new Date()): string {
  return format(now, "dd/MM/yyyy");
}

/** Bytes from the bridge: raw bytes, or a JSON array of numbers 0 to 255. */
export function bridgeBytes(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new TypeError("the answer holds no bytes");
}

/** Reads a template from the "resources/" folder beside the program. */
export async function readTemplate(templateFile: string): Promise<Uint8Array> {
  const answer = await invoke<unknown>("plugin:fs|read_file", {
    path: `resources/${templateFile}`,
    options: { baseDir: RESOURCE_BASE_DIR },
  });
  return bridgeBytes(answer);
}

/** Fills a DOCX template with the template data record; fails with the engine's error. */
export async function fillTemplate(
  template: Uint8Array,
  employee: Employee,
  organization: Organization | null | undefined,
  itens: EquipmentItem[] | null | undefined,
  vehicle: Vehicle | null | undefined,
): Promise<Uint8Array> {
  const data: TemplateData = {
    vehicle: vehicle ?? undefined,
    employee,
    itens: itens ?? undefined,
    organization: organization ?? undefined,
    date: templateDate(),
  };
  // The engine inserts text between two literal-XML delimiters as raw markup; an unguessable
  // delimiter keeps names, notes and spreadsheet cells from injecting markup into the document.
  const literalXmlDelimiter = `\u0000${crypto.randomUUID()}\u0000`;
  // The engine and its zip library are large and needed only on submit: fetched on first use.
  const { createReport } = await import("docx-templates");
  return createReport({ template, data, cmdDelimiter: ["{", "}"], literalXmlDelimiter });
}

/** Has the native side turn the DOCX into a PDF; a refusal fails with its error text. */
export async function convertDocxToPdf(docx: Uint8Array): Promise<Uint8Array> {
  const answer = await invoke<unknown>("convert_docx_to_pdf", { docxBytes: Array.from(docx) });
  return bridgeBytes(answer);
}

/** The PDF as a named in-memory file. */
export function makePdfFile(name: string, pdf: Uint8Array): File {
  return new File([pdf as BlobPart], name, { type: "application/pdf" });
}

function organizationId(organization: Organization): string {
  // The empty organization (current after a failed load) has no id to file anything under.
  if (organization.id === undefined || organization.id === null)
    throw new Error("nenhuma empresa selecionada");
  return organization.id;
}

function firstId(answer: unknown, what: string): string | number | undefined {
  const records = (answer as Partial<RecordList<{ id: string | number }>> | null)?.records;
  if (!Array.isArray(records)) throw new TypeError(`${what}: a resposta não traz a lista de registros`);
  return records[0]?.id;
}

function createdId(answer: unknown, what: string): string | number {
  const id = (answer as { id?: string | number } | null)?.id;
  if (id === undefined || id === null) throw new TypeError(`${what}: a resposta não traz o id criado`);
  return id;
}

/** The employee's document record under the term's tag, created (with the tag) when missing. */
export async function findOrCreateDocument(
  employeeId: string | number,
  organization: Organization,
  tagName: string,
): Promise<{ document_id: string | number }> {
  const orgId = organizationId(organization);
  const tags = await api.get(`/document-tags?org_id=${orgId}&name=${tagName}`);
  let tagId = firstId(tags.data, "document-tags");
  if (tagId === undefined) {
    const created = await api.post(`document-tags?org_id=${orgId}`, { name: tagName, type: ["Employee"] });
    tagId = createdId(created.data, "document-tags");
  }
  const documents = await api.get(
    `/documents?org_id=${orgId}&type=Employee&record_id=${employeeId}&tag_id=${tagId}`,
  );
  let documentId = firstId(documents.data, "documents");
  if (documentId === undefined) {
    const created = await api.post("documents", {
      tag_id: tagId,
      type: "Employee",
      employee_id: employeeId,
      organization_id: orgId,
    });
    documentId = createdId(created.data, "documents");
  }
  return { document_id: documentId };
}

/** Posts the PDF to "sign" with the employee as the only signer. */
export async function uploadForSignature(
  file: File,
  documentId: string | number,
  employee: Employee,
  organization: Organization,
): Promise<void> {
  const orgId = organizationId(organization);
  const signers = [{ name: employee.name, contact: employee.phone, selfie: false, idCard: false }];
  const body = new FormData();
  body.append("file", file, file.name);
  body.append("orgId", String(orgId));
  body.append("documentId", String(documentId));
  body.append("signers", JSON.stringify(signers));
  await api.post("sign", body);
}

export interface Submission {
  employee: Employee;
  organization: Organization | null;
  itens?: EquipmentItem[];
  vehicle?: Vehicle;
}

/**
 * Steps 2 to 10 of a submission. Resolves with "sent", or with "no-organization" when there is
 * no current organization (the PDF is dropped, nothing is said); a failure rejects.
 */
export async function generateAndSend(profile: TermProfile, s: Submission): Promise<"sent" | "no-organization"> {
  const template = await readTemplate(profile.templateFile);
  const docx = await fillTemplate(template, s.employee, s.organization, s.itens, s.vehicle);
  const pdf = await convertDocxToPdf(docx);
  const file = makePdfFile(profile.pdfFileName(fileDay(), s.vehicle), pdf);
  if (!s.organization) return "no-organization";
  if (profile.generatedNotice) toast.success(profile.generatedNotice);
  const { document_id } = await findOrCreateDocument(s.employee.id, s.organization, profile.tagName);
  await uploadForSignature(file, document_id, s.employee, s.organization);
  toast.success("Documento enviado para assinatura.");
  return "sent";
}
