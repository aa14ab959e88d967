// Service records, as far as the front-end reads or sends them; other fields pass through.

export interface Organization {
  id?: string;
  alias?: string;
  [field: string]: unknown;
}

export interface Employee {
  id: string | number;
  name: string;
  phone?: string | null;
  [field: string]: unknown;
}

export interface Vehicle {
  id: string | number;
  prefix: string;
  plate?: string | null;
  specifications?: string;
  tax_id?: string;
  kilometers?: number;
  [field: string]: unknown;
}

/** The body of the organization-scoped list requests. */
export interface RecordList<T> {
  records: T[];
}
