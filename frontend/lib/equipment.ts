/** One line of the equipment list; imported values keep the type of their cell. */
export type CellValue = string | number | boolean;

export interface EquipmentItem {
  name?: CellValue;
  quantity: CellValue;
  notes: CellValue;
}

/** The list with the item at `index` replaced by a copy whose `field` is `value`. */
export function updateItem(
  items: EquipmentItem[],
  index: number,
  field: keyof EquipmentItem,
  value: string,
): EquipmentItem[] {
  return [...items.slice(0, index), { ...items[index], [field]: value }, ...items.slice(index + 1)];
}

export function addItem(items: EquipmentItem[]): EquipmentItem[] {
  return [...items, { name: "", quantity: "1", notes: "" }];
}

export function removeItem(items: EquipmentItem[], index: number): EquipmentItem[] {
  return [...items.slice(0, index), ...items.slice(index + 1)];
}
