// The bearer token, kept by the desktop shell in the user's protected storage under
// "authToken". The page never keeps it itself: no local storage, no cookie, no file.
import { invoke, isInsideShell } from "@/lib/shell";

const KEY = "authToken";

/** The stored token, or null when none (or an empty text) is stored. */
export async function loadToken(): Promise<string | null> {
  if (!isInsideShell()) return null;
  const value = await invoke<string | null>("shell:token|load", { key: KEY });
  return typeof value === "string" && value !== "" ? value : null;
}

/** Stores the token, replacing any earlier one. Outside the shell there is nowhere safe to keep it. */
export async function saveToken(value: string): Promise<void> {
  await invoke<null>("shell:token|save", { key: KEY, value });
}

/** Removes the stored token. */
export async function clearToken(): Promise<void> {
  if (!isInsideShell()) return;
  await invoke<null>("shell:token|clear", { key: KEY });
}

export const TokenStore = { loadToken, saveToken, clearToken };
