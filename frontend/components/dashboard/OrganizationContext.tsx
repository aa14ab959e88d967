"use client";

import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { toast } from "react-toastify";
import { api } from "@/lib/api";
import type { Organization } from "@/lib/records";

export const SELECTED_ORGANIZATION_KEY = "selectedOrganization";

export interface OrganizationContextValue {
  /** The current organization: a record, the empty record (no fields) before/after a failed load, or null. */
  organization: Organization | null;
  organizations: Organization[];
  setOrganization: (organization: Organization | null) => void;
  loading: boolean;
}

export const OrganizationContext = createContext<OrganizationContextValue | undefined>(undefined);

export function OrganizationProvider({ children }: { children: ReactNode }) {
  const [organization, setCurrent] = useState<Organization | null>(() => ({}));
  const [organizations, setOrganizations] = useState<Organization[]>([]);
  const [loading, setLoading] = useState(false);

  const setOrganization = useCallback((next: Organization | null) => {
    if (next) window.localStorage.setItem(SELECTED_ORGANIZATION_KEY, String(next.id));
    else window.localStorage.removeItem(SELECTED_ORGANIZATION_KEY);
    setCurrent(next);
  }, []);

  useEffect(() => {
    async function loadOrganizations() {
      setLoading(true);
      try {
        const { data } = await api.get<Organization[]>("/organizations");
        if (!Array.isArray(data)) throw new TypeError("organization list is not a list");
        setOrganizations(data);
        const stored = window.localStorage.getItem(SELECTED_ORGANIZATION_KEY);
        const chosen = data.find((entry) => stored !== null && entry.id === stored);
        setCurrent(chosen ?? data[0] ?? null);
      } catch (error) {
        setOrganizations([]);
        console.error("Erro ao buscar organizações:", error);
        toast.error("Erro ao buscar organizações");
      } finally {
        setLoading(false);
      }
    }
    void loadOrganizations();
  }, []);

  return (
    <OrganizationContext.Provider value={{ organization, organizations, setOrganization, loading }}>
      {loading ? null : children}
    </OrganizationContext.Provider>
  );
}

export function useOrganization(): OrganizationContextValue {
  const value = useContext(OrganizationContext);
  if (!value) throw new Error("useOrganization must be used within an OrganizationProvider");
  return value;
}
