import { describe, expect, it } from "vitest";
import { employeeLabel, fieldText, readKilometers, vehicleLabel } from "@/lib/vehicles";

describe("reading the kilometers", () => {
  it.each([
    ["", 0, "0"],
    ["   ", 0, "0"],
    ["12a", NaN, "NaN"],
    ["007", 7, "7"],
    [" 15\t\n", 15, "15"],
    ["1,5", NaN, "NaN"],
    ["1.5", 1.5, "1.5"],
    ["12.", 12, "12"],
    ["1e3", 1000, "1000"],
    ["-20", -20, "-20"],
    ["+", NaN, "NaN"],
    ["1 000", NaN, "NaN"],
    ["1.000.000", NaN, "NaN"],
    ["NaN1", NaN, "NaN"],
  ])("%j reads as %s and shows %j", (text, value, shown) => {
    expect(readKilometers(text)).toBe(value);
    expect(fieldText(readKilometers(text))).toBe(shown);
  });
});

describe("labels", () => {
  it.each([
    [{ id: 1, prefix: "V-12", plate: "ABC1D23", specifications: "Fiat Strada" }, "V-12 (ABC1D23) - Fiat Strada"],
    [{ id: 1, prefix: "V-12", specifications: "Fiat Strada" }, "V-12 () - Fiat Strada"],
    [{ id: 1, prefix: null, plate: null, specifications: null }, " () - "],
  ])("names the vehicle %j as %j", (vehicle, label) => {
    expect(vehicleLabel(vehicle as never)).toBe(label);
  });
  it("names an employee without phone with empty parentheses", () => {
    expect(employeeLabel({ id: 1, name: "Ana", phone: "9" })).toBe("Ana (9)");
    expect(employeeLabel({ id: 1, name: "Ana" })).toBe("Ana ()");
  });
});
