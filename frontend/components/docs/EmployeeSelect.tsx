"use client";

import { useCallback, useState } from "react";
import Select, { type SingleValue, type StylesConfig } from "react-select";
import { toast } from "react-toastify";
import { api } from "@/lib/api";
import type { Employee, Organization, RecordList } from "@/lib/records";
import { employeeLabel } from "@/lib/vehicles";

export interface Option {
  value: string | number;
  label: string;
}

export const labelClass = "text-[14px] font-semibold text-varl-neutral-3";

export const selectStyles: StylesConfig<Option, false> = {
  control: (base) => ({ ...base, minHeight: 40, fontSize: 14 }),
  option: (base) => ({ ...base, fontSize: 14 }),
};

/** The records of a list answer; an answer without a `records` list is a failure. */
export function listRecords<T>(data: unknown): T[] {
  const records = (data as Partial<RecordList<T>> | null)?.records;
  if (!Array.isArray(records)) throw new TypeError("a resposta não traz a lista de registros");
  return records;
}

/** The employee choice shared by both term forms: the list, the held employee and its checks. */
export function useEmployeeChoice() {
  const [employees, setEmployees] = useState<Employee[]>([]);
  const [employee, setEmployee] = useState<Employee | undefined>(undefined);

  const loadEmployees = useCallback(async (organization: Organization | null) => {
    // Without an organization id there is nothing to ask for.
    if (organization?.id === undefined || organization.id === null) return;
    try {
      const { data } = await api.get(
        `/employees?limit=999&org_id=${organization.id}&status=Active&is_active=true`,
      );
      setEmployees(listRecords<Employee>(data));
      toast.success("Colaboradores carregados com sucesso.");
    } catch {
      toast.error("Erro ao buscar colaboradores");
    }
  }, []);

  const selectEmployee = useCallback((picked: Employee | undefined) => {
    if (!picked) return;
    if (picked.phone === undefined || picked.phone === null || picked.phone === "") {
      toast.error("Colaborador sem número de WhatsApp.");
      return;
    }
    setEmployee(picked);
  }, []);

  return { employees, employee, loadEmployees, selectEmployee };
}

export function EmployeeSelect({
  employees,
  employee,
  onSelect,
}: {
  employees: Employee[];
  employee: Employee | undefined;
  onSelect: (employee: Employee | undefined) => void;
}) {
  const options = employees.map((entry) => ({ value: entry.id, label: employeeLabel(entry) }));
  const value = employee ? { value: employee.id, label: employeeLabel(employee) } : null;

  function onChange(option: SingleValue<Option>) {
    onSelect(option ? employees.find((entry) => entry.id === option.value) : undefined);
  }

  return (
    <div className="flex flex-col gap-2">
      <label htmlFor="employee-select-input" className={labelClass}>
        Selecione o colaborador
      </label>
      <Select<Option, false>
        instanceId="employee-select"
        inputId="employee-select-input"
        options={options}
        value={value}
        onChange={onChange}
        placeholder="Selecione o colaborador"
        isClearable
        isSearchable
        styles={selectStyles}
      />
    </div>
  );
}

export function SubmitButton({ busy }: { busy: boolean }) {
  return (
    <button
      type="submit"
      disabled={busy}
      className="h-11 w-full rounded-lg bg-varl-blue-5 text-[14px] font-semibold text-white shadow-[0px_4px_16px_0px_rgba(37,99,235,0.3)] hover:bg-varl-blue-4 disabled:cursor-not-allowed disabled:bg-varl-neutral-9 disabled:shadow-none"
    >
      {busy ? "Processando..." : "Gerar documento e enviar para assinatura"}
    </button>
  );
}
