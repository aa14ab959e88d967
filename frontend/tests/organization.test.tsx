import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useOrganization } from "@/components/dashboard/OrganizationContext";

function Reader() {
  useOrganization();
  return null;
}

describe("useOrganization", () => {
  it("fails outside an OrganizationProvider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Reader />)).toThrow("useOrganization must be used within an OrganizationProvider");
    vi.restoreAllMocks();
  });
});
