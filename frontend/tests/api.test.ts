import axios, { AxiosError, type AxiosAdapter, type InternalAxiosRequestConfig } from "axios";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const store = vi.hoisted(() => ({ token: null as string | null, cleared: 0, failures: 0, unreadable: false }));
vi.mock("@/lib/tokenStore", () => ({
  loadToken: async () => {
    if (store.unreadable) throw "protected storage unavailable: could not read the secret: no session bus";
    return store.token;
  },
  saveToken: async (value: string) => void (store.token = value),
  clearToken: async () => {
    store.cleared++;
    if (store.failures > 0) {
      store.failures--;
      throw "Secret Service unavailable";
    }
    store.token = null;
  },
}));
const toast = vi.hoisted(() => ({ error: vi.fn() }));
vi.mock("react-toastify", () => ({ toast }));

import { api, apiUrl, endSession, failureStatus, failureText, SIGN_OUT_FAILED } from "@/lib/api";

const ROOT = "https://idor.example/api";

describe("apiUrl", () => {
  it.each([
    ["/documents", ROOT, `${ROOT}/documents`],
    ["documents", ROOT, `${ROOT}/documents`],
    ["//documents", ROOT, `${ROOT}/documents`],
    ["/documents", `${ROOT}/`, `${ROOT}/documents`],
    ["document-tags?org_id=1", ROOT, `${ROOT}/document-tags?org_id=1`],
  ])("%s under %s", (path, root, expected) => {
    expect(apiUrl(path, root)).toBe(expected);
  });

  it("escapes nothing itself; the URL standard encodes blanks and non-ASCII on the wire", () => {
    const url = apiUrl("/document-tags?org_id=o1&name=Termo de Responsabilidade de Uso de Veículo", ROOT);
    expect(url).toContain("Uso de Veículo");
    expect(new URL(url).href).toBe(`${ROOT}/document-tags?org_id=o1&name=Termo%20de%20Responsabilidade%20de%20Uso%20de%20Ve%C3%ADculo`);
  });
});

describe("failure text", () => {
  it.each([
    [new AxiosError("Request failed with status code 500", "ERR_BAD_RESPONSE"), "AxiosError: Request failed with status code 500"],
    [new AxiosError("Network Error", "ERR_NETWORK"), "AxiosError: Network Error"],
    [new TypeError("boom"), "TypeError: boom"],
    ["Command x not found", "Command x not found"],
  ])("%s", (failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});

describe("api", () => {
  let seen: InternalAxiosRequestConfig[];
  let answer: { status: number; data: unknown };
  const original = axios.defaults.adapter;

  beforeEach(() => {
    seen = [];
    answer = { status: 200, data: { ok: true } };
    store.token = null;
    store.cleared = 0;
    const adapter: AxiosAdapter = async (config) => {
      seen.push(config);
      const response = { data: answer.data, status: answer.status, statusText: "", headers: {}, config };
      if (answer.status < 200 || answer.status > 299) {
        throw new AxiosError(`Request failed with status code ${answer.status}`, "ERR_BAD_RESPONSE", config, null, response);
      }
      return response;
    };
    axios.defaults.adapter = adapter;
  });
  afterEach(() => {
    axios.defaults.adapter = original;
  });

  it("sends no Authorization without a token, and reads the token afresh for each request", async () => {
    await api.get("/organizations");
    store.token = "t-1";
    await api.post("documents", { tag_id: 1 });
    store.token = "t-2";
    await api.get("organizations");

    expect(seen.map((c) => c.url)).toEqual([apiUrl("/organizations"), apiUrl("/documents"), apiUrl("/organizations")]);
    expect(seen[0].headers.has("Authorization")).toBe(false);
    expect(seen[1].headers.get("Authorization")).toBe("Bearer t-1");
    expect(seen[2].headers.get("Authorization")).toBe("Bearer t-2");
    for (const config of seen) {
      expect(config.withCredentials).toBe(true);
      expect(config.timeout).toBe(0);
      expect(config.headers.get("Accept")).toBe("application/json, text/plain, */*");
    }
  });

  it("a token that cannot be read never stops a request: it goes out without Authorization", async () => {
    const logged = vi.spyOn(console, "warn").mockImplementation(() => {});
    store.unreadable = true;
    store.token = "unseen";
    try {
      const { status } = await api.post("/auth/legacy/login", { email: "a@b.c", password: "p" });
      expect(status).toBe(200);
    } finally {
      store.unreadable = false;
    }
    expect(seen).toHaveLength(1);
    expect(seen[0].headers.has("Authorization")).toBe(false);
    expect(logged.mock.calls.map((call) => String(call[0]))).toEqual([
      "attachToken: the token could not be read; the request goes out without it:",
    ]);
    logged.mockRestore();
  });

  it("401 clears the token and local storage and still hands the failure on; 403 and 500 clear nothing", async () => {
    const assign = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, assign } as Location);

    for (const status of [403, 500]) {
      store.token = "keep";
      localStorage.setItem("selectedOrganization", "o1");
      answer = { status, data: {} };
      const failure = await api.get("/organizations").catch((e: unknown) => e);
      expect(failureStatus(failure)).toBe(status);
      expect(store.token).toBe("keep");
      expect(localStorage.getItem("selectedOrganization")).toBe("o1");
    }
    expect(assign).not.toHaveBeenCalled();

    answer = { status: 401, data: {} };
    const failure = await api.post("/auth/legacy/login", {}).catch((e: unknown) => e);
    expect(failureStatus(failure)).toBe(401);
    expect(failureText(failure)).toBe("AxiosError: Request failed with status code 401");
    await vi.waitFor(() => expect(assign).toHaveBeenCalledWith("/"));
    expect(store.token).toBeNull();
    expect(localStorage.length).toBe(0);
    vi.restoreAllMocks();
  });
});

describe("endSession", () => {
  let assign: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    assign = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, assign } as Location);
    vi.spyOn(console, "error").mockImplementation(() => {});
    toast.error.mockReset();
    store.token = "old";
    store.cleared = 0;
    localStorage.setItem("selectedOrganization", "o1");
  });
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it.each([
    [0, true, 1],
    [1, true, 2],
  ])("with %i failed removal(s) it signs out (%s) after %i attempt(s)", async (failures, result, attempts) => {
    store.failures = failures;
    expect(await endSession()).toBe(result);
    expect(store.cleared).toBe(attempts);
    expect(store.token).toBeNull();
    expect(localStorage.length).toBe(0);
    expect(assign).toHaveBeenCalledWith("/");
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("when the token stays stored it tells the user and does not reload, which would only sign in again", async () => {
    store.failures = 2;
    expect(await endSession()).toBe(false);
    expect(store.cleared).toBe(2);
    expect(store.token).toBe("old");
    expect(assign).not.toHaveBeenCalled();
    expect(localStorage.getItem("selectedOrganization")).toBe("o1");
    expect(toast.error.mock.calls).toEqual([[SIGN_OUT_FAILED]]);
  });

  it("overlapping calls (two 401 answers) share one run", async () => {
    store.failures = 2;
    const [a, b] = await Promise.all([endSession(), endSession()]);
    expect([a, b]).toEqual([false, false]);
    expect(store.cleared).toBe(2);
    expect(toast.error).toHaveBeenCalledTimes(1);
  });
});
