import { toast } from "react-toastify";
import { failureText } from "@/lib/api";
import type { Vehicle } from "@/lib/records";

/** What the two responsibility terms do differently on the same road to a signature request. */
export interface TermProfile {
  /** File name inside the "resources/" folder beside the program. */
  templateFile: string;
  /** Name of the document tag looked up (and created) on the service. */
  tagName: string;
  /** The PDF's file name for the given day ("YYYY MM DD") and, for the vehicle term, vehicle. */
  pdfFileName(day: string, vehicle?: Vehicle): string;
  /** Success notification once the organization check has passed, if any. */
  generatedNotice?: string;
  /** Reports a failed submission to the user. */
  reportFailure(error: unknown): void;
}

export const equipmentTerm: TermProfile = {
  templateFile: "template-equipment.docx",
  tagName: "Termo de Responsabilidade de Ferramentas e Equipamentos",
  pdfFileName: (day) => `Termo de Responsabilidade - Emitido em ${day}.pdf`,
  reportFailure(error) {
    console.error(error);
    toast.error("Erro ao gerar arquivo.");
  },
};

export const vehicleTerm: TermProfile = {
  templateFile: "template-vehicle.docx",
  tagName: "Termo de Responsabilidade de Uso de Veículo",
  // A vehicle without a prefix leaves the prefix's place empty.
  pdfFileName: (day, vehicle) =>
    `Termo de Responsabilidade - Veículo ${vehicle?.prefix ?? ""} - Emitido em ${day}.pdf`,
  generatedNotice: "Documento gerado com sucesso.",
  reportFailure(error) {
    toast.error(`Erro ao gerar arquivo: ${failureText(error)}`);
  },
};
