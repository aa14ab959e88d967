import { describe, expect, it } from "vitest";
import { addItem, removeItem, updateItem, type EquipmentItem } from "@/lib/equipment";

describe("equipment list changes", () => {
  const list: EquipmentItem[] = [
    { name: "A", quantity: "1", notes: "" },
    { name: "B", quantity: 2, notes: "x" },
    { name: "C", quantity: "3", notes: "" },
  ];
  it("builds new lists and leaves the old one untouched", () => {
    const frozen = structuredClone(list);
    expect(addItem(list)).toEqual([...list, { name: "", quantity: "1", notes: "" }]);
    expect(removeItem(list, 1)).toEqual([list[0], list[2]]);
    const updated = updateItem(list, 1, "quantity", "");
    expect(updated).toEqual([list[0], { name: "B", quantity: "", notes: "x" }, list[2]]);
    expect(updated[1]).not.toBe(list[1]);
    expect(list).toEqual(frozen);
  });
});
