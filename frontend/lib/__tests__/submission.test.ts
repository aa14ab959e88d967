// generateAndSend: the steps after a form's own check, with the bridge, the service client and
// the notifications replaced; the real equipment template is filled.
import { readFileSync } from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const get = vi.fn();
const post = vi.fn();
const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock("@/lib/shell", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));
vi.mock("react-toastify", () => ({ toast }));
vi.mock("@/lib/api", async (original) => ({
  ...(await original<typeof import("@/lib/api")>()),
  api: { get: (...a: unknown[]) => get(...a), post: (...a: unknown[]) => post(...a) },
}));

import { generateAndSend } from "@/lib/documents";
import { equipmentTerm, vehicleTerm } from "@/lib/termProfiles";

const resources = path.resolve(__dirname, "../../../resources");
const employee = { id: "emp-1", name: "Ana Souza", phone: "+5511987654321" };
const vehicle = { id: "veh-1", prefix: "A-101", plate: "ABC1D23", kilometers: 1 };

beforeEach(() => {
  for (const mock of [invoke, get, post, toast.success, toast.error]) mock.mockReset();
  invoke.mockImplementation(async (cmd: string, args: { path?: string }) => {
    if (cmd === "plugin:fs|read_file") return new Uint8Array(readFileSync(path.join(resources, args.path!.replace("resources/", ""))));
    if (cmd === "convert_docx_to_pdf") return [37, 80, 68, 70];
    throw `Command ${cmd} not found`;
  });
});

describe("without a current organization", () => {
  it.each([
    ["equipment", equipmentTerm, { itens: [] }],
    ["vehicle", vehicleTerm, { vehicle }],
  ] as const)("the %s term is filled and converted, then ends silently", async (_name, profile, extra) => {
    await expect(generateAndSend(profile, { employee, organization: null, ...extra })).resolves.toBe("no-organization");
    expect(invoke.mock.calls.map(([cmd]) => cmd)).toEqual(["plugin:fs|read_file", "convert_docx_to_pdf"]);
    expect(get).not.toHaveBeenCalled();
    expect(post).not.toHaveBeenCalled();
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.error).not.toHaveBeenCalled();
  });
});

it("with the empty organization (no id) it fails before any request instead of sending undefined", async () => {
  await expect(generateAndSend(vehicleTerm, { employee, organization: {}, vehicle })).rejects.toThrow();
  expect(toast.success.mock.calls).toEqual([["Documento gerado com sucesso."]]);
  expect(get).not.toHaveBeenCalled();
  expect(post).not.toHaveBeenCalled();
});

it("a missing template fails before the conversion", async () => {
  invoke.mockRejectedValueOnce("No such file or directory (os error 2)");
  await expect(generateAndSend(equipmentTerm, { employee, organization: { id: "o" }, itens: [] })).rejects.toBe(
    "No such file or directory (os error 2)",
  );
  expect(invoke).toHaveBeenCalledTimes(1);
});

it("reports failures in each term's own way", () => {
  const log = vi.spyOn(console, "error").mockImplementation(() => {});
  equipmentTerm.reportFailure(new Error("detalhe"));
  vehicleTerm.reportFailure("PDF não foi gerado. Verifique se o Microsoft Word está instalado.");
  vehicleTerm.reportFailure(Object.assign(new Error("Request failed with status code 500"), { name: "AxiosError" }));
  expect(toast.error.mock.calls).toEqual([
    ["Erro ao gerar arquivo."],
    ["Erro ao gerar arquivo: PDF não foi gerado. Verifique se o Microsoft Word está instalado."],
    ["Erro ao gerar arquivo: AxiosError: Request failed with status code 500"],
  ]);
  expect(log).toHaveBeenCalledTimes(1);
  log.mockRestore();
});
