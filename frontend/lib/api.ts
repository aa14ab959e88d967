import axios, { AxiosError, type AxiosInstance, type AxiosResponse, type InternalAxiosRequestConfig } from "axios";
import { clearToken, loadToken } from "@/lib/tokenStore";

/** The service's API root, fixed at build time. */
export const apiRootUrl: string = process.env.PELMORA_API_ROOT ?? "http://127.0.0.1:47811/api";

/** Root, one "/", then the path without its leading slashes. */
export function apiUrl(path: string, root: string = apiRootUrl): string {
  return root.replace(/\/+$/, "") + "/" + path.replace(/^\/+/, "");
}

/** The answer's status of a failed request; undefined when no answer came. */
export function failureStatus(failure: unknown): number | undefined {
  return failure instanceof AxiosError ? failure.response?.status : undefined;
}

/** A failure as one line of text: its kind, ": " and its message. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return `${failure.name}: ${failure.message}`;
  return String(failure);
}

/** Removes the token, then all local storage, then loads the sign-in page as a new page. */
export async function endSession(): Promise<void> {
  try {
    await clearToken();
  } catch (error) {
    console.error("endSession: token not removed:", error);
  }
  window.localStorage.clear();
  window.location.assign("/");
}

/** Sets "Authorization" from the token stored right now; no token, no header. */
export async function attachToken(config: InternalAxiosRequestConfig): Promise<InternalAxiosRequestConfig> {
  const token = await loadToken();
  if (token) config.headers.set("Authorization", `Bearer ${token}`);
  else config.headers.delete("Authorization");
  return config;
}

/** Any 401 ends the sign-in; the caller still gets the failure, without waiting for the page load. */
export function onResponseError(error: unknown): Promise<never> {
  if (error instanceof AxiosError && error.response?.status === 401) void endSession();
  return Promise.reject(error);
}

function createClient(): AxiosInstance {
  const client = axios.create({
    withCredentials: true,
    timeout: 0,
    headers: { Accept: "application/json, text/plain, */*" },
  });
  client.interceptors.request.use(attachToken);
  client.interceptors.response.use(undefined, onResponseError);
  return client;
}

let client: AxiosInstance | null = null;

function instance(): AxiosInstance {
  client ??= createClient();
  return client;
}

/** The service client: one per page load, created on first use. */
export const api = {
  get<T = unknown>(path: string): Promise<AxiosResponse<T>> {
    return instance().get<T>(apiUrl(path));
  },
  post<T = unknown>(path: string, body?: unknown): Promise<AxiosResponse<T>> {
    return instance().post<T>(apiUrl(path), body);
  },
};
