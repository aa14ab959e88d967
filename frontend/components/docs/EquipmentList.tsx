"use client";

import { Trash2 } from "lucide-react";
import type { Dispatch, SetStateAction } from "react";
import { removeItem, updateItem, type EquipmentItem } from "@/lib/equipment";
import { fieldText } from "@/lib/vehicles";

const fieldClass =
  "h-9 w-full rounded-lg border border-varl-neutral-10 bg-white px-3 text-[14px] text-varl-neutral-2 placeholder:text-varl-neutral-8 focus:border-varl-blue-5";
const smallLabel = "text-[12px] font-semibold text-varl-neutral-5";
// Exact hover colours: the framework's red-200 and red-500 are other shades.
const removeButton =
  "flex size-9 shrink-0 items-center justify-center rounded-lg border border-varl-neutral-10 bg-white text-varl-neutral-5 hover:border-[#fecaca] hover:bg-[#fef2f2] hover:text-[#ef4444]";

export interface EquipmentListProps {
  equipments: EquipmentItem[];
  setEquipments: Dispatch<SetStateAction<EquipmentItem[]>>;
}

export default function EquipmentList({ equipments, setEquipments }: EquipmentListProps) {
  if (equipments.length === 0) return null;

  const update = (index: number, field: keyof EquipmentItem, value: string) =>
    setEquipments((items) => updateItem(items, index, field, value));

  return (
    <div className="flex flex-col gap-2">
      {equipments.map((item, index) => (
        <div
          key={index}
          data-testid="equipment-item"
          className="flex flex-col gap-2 rounded-lg border border-varl-neutral-10 bg-varl-neutral-12 p-3"
        >
          <div className="flex items-center gap-2">
            <input
              type="text"
              aria-label="Nome do equipamento"
              placeholder="Nome do equipamento"
              value={fieldText(item.name)}
              onChange={(event) => update(index, "name", event.target.value)}
              className={`${fieldClass} flex-1`}
            />
            <button
              type="button"
              aria-label="Remover"
              onClick={() => setEquipments((items) => removeItem(items, index))}
              className={removeButton}
            >
              <Trash2 size={15} aria-hidden="true" />
            </button>
          </div>
          <div className="flex gap-2">
            <div className="flex w-24 shrink-0 flex-col gap-1">
              <label htmlFor={`equipment-${index}-quantity`} className={smallLabel}>
                Qtd.
              </label>
              <input
                id={`equipment-${index}-quantity`}
                type="number"
                min={1}
                placeholder="1"
                value={fieldText(item.quantity)}
                onChange={(event) => update(index, "quantity", event.target.value)}
                className={fieldClass}
              />
            </div>
            <div className="flex flex-1 flex-col gap-1">
              <label htmlFor={`equipment-${index}-notes`} className={smallLabel}>
                Observações
              </label>
              <input
                id={`equipment-${index}-notes`}
                type="text"
                placeholder="Opcional"
                value={fieldText(item.notes)}
                onChange={(event) => update(index, "notes", event.target.value)}
                className={fieldClass}
              />
            </div>
          </div>
        </div>
      ))}
    </div>
  );
}
