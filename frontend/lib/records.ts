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

export interface DocumentTag {
  id: string | number;
  name: string;
  type: string[];
}

export interface DocumentRecord {
  id: string | number;
  tag_id: string | number;
  type: string;
  employee_id: string | number;
  organization_id: string | number;
}

export interface Signer {
  name: string;
  contact: string;
  selfie: boolean;
  idCard: boolean;
}

/** The body of the organization-scoped list requests. */
export interface RecordList<T> {
  records: T[];
}
