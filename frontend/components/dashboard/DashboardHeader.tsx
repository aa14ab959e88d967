"use client";

import { LogOut } from "lucide-react";
import Select, { type SingleValue, type StylesConfig } from "react-select";
import { endSession } from "@/lib/api";
import { useOrganization } from "@/components/dashboard/OrganizationContext";

interface OrganizationOption {
  value: string | undefined;
  label: string | undefined;
}

const selectStyles: StylesConfig<OrganizationOption, false> = {
  control: (base) => ({
    ...base,
    borderColor: "var(--color-varl-neutral-10)",
    borderRadius: 8,
    minHeight: 40,
    fontSize: 14,
    boxShadow: "none",
    "&:hover": { borderColor: "var(--color-varl-blue-5)" },
  }),
  option: (base, state) => ({
    ...base,
    fontSize: 14,
    backgroundColor: state.isSelected
      ? "var(--color-varl-blue-5)"
      : state.isFocused
        ? "var(--color-varl-blue-11)"
        : "white",
    color: state.isSelected ? "white" : "var(--color-varl-neutral-2)",
  }),
};

function signOut() {
  void endSession();
}

export default function DashboardHeader() {
  const { organization, organizations, setOrganization } = useOrganization();

  const options: OrganizationOption[] = organizations.map((entry) => ({ value: entry.id, label: entry.alias }));
  const value: OrganizationOption | null = organization
    ? { value: organization.id, label: organization.alias }
    : null;

  function onOrganizationChange(option: SingleValue<OrganizationOption>) {
    const found = option ? organizations.find((entry) => entry.id === option.value) : undefined;
    if (found) setOrganization(found);
  }

  return (
    <header className="flex h-20 w-full items-center justify-between border-b border-varl-neutral-10 bg-white px-8">
      <p className="text-[22px] font-semibold text-varl-blue-4">Pelmora Forms</p>
      <div className="flex items-center gap-4">
        <div className="w-48">
          <Select<OrganizationOption, false>
            instanceId="organization-select"
            classNamePrefix="organization-select"
            options={options}
            value={value}
            placeholder="Selecione a empresa"
            isClearable
            isSearchable
            onChange={onOrganizationChange}
            styles={selectStyles}
          />
        </div>
        <div className="h-8 border-l border-varl-neutral-10" />
        <button
          type="button"
          onClick={signOut}
          className="flex items-center gap-2 text-[0.875rem] font-medium text-varl-neutral-5 transition-colors duration-150 ease-[cubic-bezier(0.4,0,0.2,1)] hover:text-varl-blue-5"
        >
          <LogOut size={16} />
          Sair
        </button>
      </div>
    </header>
  );
}
