import axios, { AxiosError, type AxiosInstance, type AxiosResponse, type InternalAxiosRequestConfig } from "axios";
import { toast } from "react-toastify";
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

export const SIGN_OUT_FAILED = "Não foi possível sair: a sessão não pôde ser apagada. Tente novamente.";

let ending: Promise<boolean> | null = null;

/**
 * Removes the token, then all local storage, then loads the sign-in page as a new page; resolves
 * true. The removal is tried twice: when the token is still stored the sign-in page would find it
 * and move on again, so a second failure only tells the user and leaves the page as it is (false).
 * Calls that overlap (two 401 answers) share one run.
 */
export function endSession(): Promise<boolean> {
  ending ??= (async () => {
    try {
      for (let attempt = 1; ; attempt++) {
        try {
          await clearToken();
          break;
        } catch (error) {
          console.error(`endSession: token not removed (attempt ${attempt}):`, error);
          if (attempt === 2) {
            toast.error(SIGN_OUT_FAILED);
            return false;
          }
        }
      }
      window.localStorage.clear();
      window.location.assign("/");
      return true;
    } finally {
      ending = null;
    }
  })();
  return ending;
}

/**
 * Sets "Authorization" from the token stored right now; no token, no header. A store that cannot
 * be read counts as no token, so the sign-in requests still go out.
 */
export async function attachToken(config: InternalAxiosRequestConfig): Promise<InternalAxiosRequestConfig> {
  let token: string | null = null;
  try {
    token = await loadToken();
  } catch (error) {
    console.warn("attachToken: the token could not be read; the request goes out without it:", error);
  }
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
