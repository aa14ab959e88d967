import type { Employee, Vehicle } from "@/lib/records";

const text = (value: unknown): string => (value === undefined || value === null ? "" : String(value));

/** "V-12 (ABC1D23) - Fiat Strada"; a field the record lacks stays empty. */
export function vehicleLabel(vehicle: Vehicle): string {
  return `${text(vehicle.prefix)} (${text(vehicle.plate)}) - ${text(vehicle.specifications)}`;
}

/** "Name (phone)"; a field the record lacks stays empty. */
export function employeeLabel(employee: Employee): string {
  return `${text(employee.name)} (${text(employee.phone)})`;
}

/** The field's text read as a number the way the web view converts text: "" is 0, "1,5" is NaN. */
export function readKilometers(fieldText: string): number {
  return Number(fieldText);
}

/** Whether a kilometre value may reach a document: a number must be finite (an edit can hold NaN). */
export function kilometersUsable(value: unknown): boolean {
  return typeof value !== "number" || Number.isFinite(value);
}

/** The text a vehicle field shows: the value written out, empty when the vehicle lacks it. */
export function fieldText(value: unknown): string {
  return text(value);
}
