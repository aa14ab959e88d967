"use client";

import { Sheet } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import { toast } from "react-toastify";
import { useOrganization } from "@/components/dashboard/OrganizationContext";
import { EmployeeSelect, labelClass, SubmitButton, useEmployeeChoice } from "@/components/docs/EmployeeSelect";
import EquipmentList from "@/components/docs/EquipmentList";
import { addItem, type EquipmentItem } from "@/lib/equipment";
import { equipmentTerm } from "@/lib/termProfiles";

const smallButton =
  "flex h-9 items-center gap-2 rounded-lg border border-varl-neutral-10 bg-white px-3 text-[14px] font-semibold text-varl-neutral-4 hover:border-varl-blue-11 hover:bg-varl-blue-11 hover:text-varl-blue-4";

export default function EquipmentTermForm({ onSuccess }: { onSuccess?: () => void }) {
  const { organization } = useOrganization();
  const { employees, employee, loadEmployees, selectEmployee } = useEmployeeChoice();
  const [equipments, setEquipments] = useState<EquipmentItem[]>([]);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void loadEmployees(organization);
    // Lists are asked for once, when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function importSpreadsheet() {
    try {
      // The import and the generation code are fetched on first use, not with the page.
      const { pickSpreadsheetItems } = await import("@/lib/spreadsheet");
      const items = await pickSpreadsheetItems();
      if (items) setEquipments((current) => [...current, ...items]);
    } catch (error) {
      // A file that cannot be read, or is no workbook, changes nothing; the user is told nothing.
      console.error("Falha ao importar planilha:", error);
    }
  }

  async function handleSubmit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (!employee) {
      toast.error("Por favor, selecione um colaborador.");
      return;
    }
    setBusy(true);
    try {
      const { generateAndSend } = await import("@/lib/documents");
      const outcome = await generateAndSend(equipmentTerm, { employee, organization, itens: equipments });
      if (outcome === "sent") onSuccess?.();
    } catch (error) {
      equipmentTerm.reportFailure(error);
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={handleSubmit} className="flex flex-col gap-4 text-start">
      <EmployeeSelect employees={employees} employee={employee} onSelect={selectEmployee} />
      <div className="flex flex-col gap-2">
        <p className={labelClass}>Informe os equipamentos entregues</p>
        <EquipmentList equipments={equipments} setEquipments={setEquipments} />
        <div className="flex gap-4">
          <button type="button" onClick={() => setEquipments((items) => addItem(items))} className={smallButton}>
            Adicionar
          </button>
          <button type="button" onClick={() => void importSpreadsheet()} className={smallButton}>
            <Sheet size={24} className="text-[#14532d]" aria-hidden="true" />
            Importar planilha
          </button>
        </div>
      </div>
      <SubmitButton busy={busy} />
    </form>
  );
}
