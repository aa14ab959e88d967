"use client";

import { useEffect, useLayoutEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import Select, { type SingleValue } from "react-select";
import { toast } from "react-toastify";
import { useOrganization } from "@/components/dashboard/OrganizationContext";
import {
  EmployeeSelect,
  labelClass,
  listRecords,
  selectStyles,
  SubmitButton,
  useEmployeeChoice,
  type Option,
} from "@/components/docs/EmployeeSelect";
import { api } from "@/lib/api";
import type { Organization, Vehicle } from "@/lib/records";
import { vehicleTerm } from "@/lib/termProfiles";
import { fieldText, kilometersUsable, readKilometers, vehicleLabel } from "@/lib/vehicles";

const smallLabel = "text-[12px] font-semibold text-varl-neutral-5";
const fieldBase = "h-10 w-full rounded-lg border border-varl-neutral-10 px-3 text-[14px]";
const readOnlyField = `${fieldBase} cursor-not-allowed bg-varl-neutral-11 text-varl-neutral-4`;
// The framework's base rule makes inputs transparent; the editable fields are white on the grey panel.
const textField = `${fieldBase} bg-white text-varl-neutral-2 placeholder:text-varl-neutral-8 focus:border-varl-blue-5`;

const KILOMETERS_INVALID = "Informe a quilometragem em números.";

function Field({
  id,
  label,
  value,
  placeholder,
  onChange,
  className,
  invalid,
  inputRef,
}: {
  id: string;
  label: string;
  value: unknown;
  placeholder?: string;
  onChange?: (text: string) => void;
  className?: string;
  /** The validation message the field carries; the browser then refuses to submit the form. */
  invalid?: string;
  inputRef?: RefObject<HTMLInputElement | null>;
}) {
  const own = useRef<HTMLInputElement>(null);
  const ref = inputRef ?? own;
  useLayoutEffect(() => {
    ref.current?.setCustomValidity(invalid ?? "");
  }, [ref, invalid]);
  return (
    <div className={`flex flex-col gap-1 ${className ?? ""}`}>
      <label htmlFor={id} className={smallLabel}>
        {label}
      </label>
      <input
        ref={ref}
        id={id}
        type="text"
        value={fieldText(value)}
        placeholder={placeholder}
        readOnly={!onChange}
        onChange={onChange ? (event) => onChange(event.target.value) : undefined}
        className={onChange ? textField : readOnlyField}
      />
    </div>
  );
}

export default function VehicleTermForm({ onSuccess }: { onSuccess?: () => void }) {
  const { organization } = useOrganization();
  const { employees, employee, loadEmployees, selectEmployee } = useEmployeeChoice();
  const [vehicles, setVehicles] = useState<Vehicle[]>([]);
  const [vehicle, setVehicle] = useState<Vehicle | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const kilometersField = useRef<HTMLInputElement>(null);

  async function loadVehicles(current: Organization | null) {
    if (current?.id === undefined || current.id === null) return;
    try {
      const { data } = await api.get(`/vehicles?limit=999&org_id=${current.id}`);
      setVehicles(listRecords<Vehicle>(data));
      toast.success("Veículos carregados com sucesso.");
    } catch {
      toast.error("Erro ao buscar veículos");
    }
  }

  useEffect(() => {
    void loadEmployees(organization);
    void loadVehicles(organization);
    // Lists are asked for once, when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  function selectVehicle(picked: Vehicle | undefined) {
    if (picked) setVehicle(picked);
  }
  const edit = (change: Partial<Vehicle>) => setVehicle((held) => (held ? { ...held, ...change } : held));
  const setTaxId = (text: string) => edit({ tax_id: text });
  const setKilometers = (text: string) => edit({ kilometers: readKilometers(text) });
  const setSpecifications = (text: string) => edit({ specifications: text });

  const options = vehicles.map((entry) => ({ value: entry.id, label: vehicleLabel(entry) }));
  const value = vehicle ? { value: vehicle.id, label: vehicleLabel(vehicle) } : null;
  function onVehicleChange(option: SingleValue<Option>) {
    selectVehicle(option ? vehicles.find((entry) => entry.id === option.value) : undefined);
  }

  const kilometersInvalid = vehicle !== undefined && !kilometersUsable(vehicle.kilometers);

  async function handleSubmit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (!employee || !vehicle) {
      toast.error("Por favor, selecione um colaborador e um veículo");
      return;
    }
    // The browser's own check stops a submit already; this covers a form submitted past it.
    if (!kilometersUsable(vehicle.kilometers)) {
      kilometersField.current?.reportValidity();
      return;
    }
    setBusy(true);
    try {
      // Fetched on first use, not with the page.
      const { generateAndSend } = await import("@/lib/documents");
      const outcome = await generateAndSend(vehicleTerm, { employee, organization, vehicle });
      if (outcome === "sent") onSuccess?.();
    } catch (error) {
      vehicleTerm.reportFailure(error);
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={handleSubmit} className="flex flex-col gap-4 text-start">
      <EmployeeSelect employees={employees} employee={employee} onSelect={selectEmployee} />
      <div className="flex flex-col gap-2">
        <label htmlFor="vehicle-select-input" className={labelClass}>
          Selecione o veículo
        </label>
        <Select<Option, false>
          instanceId="vehicle-select"
          inputId="vehicle-select-input"
          options={options}
          value={value}
          onChange={onVehicleChange}
          placeholder="Selecione o veículo"
          isClearable
          isSearchable
          styles={selectStyles}
        />
      </div>
      {vehicle ? (
        <div className="flex flex-col gap-3 rounded-lg border border-varl-neutral-10 bg-varl-neutral-12 p-4">
          <p className="text-[14px] font-semibold text-varl-neutral-3">Dados do veículo</p>
          <div className="grid grid-cols-2 gap-3">
            <Field id="vehicle-prefix" label="Prefixo" value={vehicle.prefix} />
            <Field id="vehicle-plate" label="Placa" value={vehicle.plate} />
            <Field
              id="vehicle-tax-id"
              label="RENAVAM"
              value={vehicle.tax_id}
              placeholder="Ex.: 01234567890"
              onChange={setTaxId}
            />
            <Field
              id="vehicle-kilometers"
              label="Quilometragem"
              value={vehicle.kilometers}
              placeholder="Ex.: 12345"
              onChange={setKilometers}
              invalid={kilometersInvalid ? KILOMETERS_INVALID : undefined}
              inputRef={kilometersField}
            />
          </div>
          <Field
            id="vehicle-specifications"
            label="Marca/Modelo"
            value={vehicle.specifications}
            placeholder="Ex.: Fiat Strada"
            onChange={setSpecifications}
          />
        </div>
      ) : null}
      <SubmitButton busy={busy} />
    </form>
  );
}
