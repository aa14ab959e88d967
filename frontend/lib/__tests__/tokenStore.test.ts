import { afterEach, describe, expect, it, vi } from "vitest";
import { clearToken, loadToken, saveToken } from "@/lib/tokenStore";

// A bridge whose token facility keeps the value in a variable, as the shell keeps it in the
// protected storage.
function installBridge(fail?: string) {
  let stored: string | null = null;
  const invoke = vi.fn(async (cmd: string, args: { key: string; value?: string }) => {
    if (fail) throw fail;
    if (args.key !== "authToken") throw `the token storage keeps only the key "authToken"`;
    if (cmd === "shell:token|load") return stored;
    if (cmd === "shell:token|save") {
      stored = args.value ?? null;
      return null;
    }
    if (cmd === "shell:token|clear") {
      stored = null;
      return null;
    }
    throw `Command ${cmd} not found`;
  });
  (window as unknown as { __PELMORA__?: unknown }).__PELMORA__ = { invoke, registerCallback: vi.fn() };
  return invoke;
}

afterEach(() => {
  delete (window as unknown as { __PELMORA__?: unknown }).__PELMORA__;
  window.localStorage.clear();
});

describe("TokenStore", () => {
  it("saves, loads and clears the token under authToken through the shell", async () => {
    const invoke = installBridge();
    expect(await loadToken()).toBeNull();
    await saveToken("bearer-abc");
    expect(await loadToken()).toBe("bearer-abc");
    await saveToken("bearer-def");
    expect(await loadToken()).toBe("bearer-def");
    await clearToken();
    expect(await loadToken()).toBeNull();
    expect(invoke.mock.calls.map(([cmd, args]) => [cmd, args])).toEqual([
      ["shell:token|load", { key: "authToken" }],
      ["shell:token|save", { key: "authToken", value: "bearer-abc" }],
      ["shell:token|load", { key: "authToken" }],
      ["shell:token|save", { key: "authToken", value: "bearer-def" }],
      ["shell:token|load", { key: "authToken" }],
      ["shell:token|clear", { key: "authToken" }],
      ["shell:token|load", { key: "authToken" }],
    ]);
    expect(window.localStorage.length).toBe(0);
  });

  it("treats an empty stored text as no token", async () => {
    installBridge();
    await saveToken("");
    expect(await loadToken()).toBeNull();
  });

  it("passes the shell's refusal on", async () => {
    installBridge("protected storage unavailable: could not store the secret");
    await expect(saveToken("t")).rejects.toBe("protected storage unavailable: could not store the secret");
    await expect(loadToken()).rejects.toBe("protected storage unavailable: could not store the secret");
  });

  it("outside the shell keeps nothing: load gives null, save fails, clear does nothing", async () => {
    expect(await loadToken()).toBeNull();
    await expect(saveToken("t")).rejects.toBeTruthy();
    await expect(clearToken()).resolves.toBeUndefined();
    expect(window.localStorage.length).toBe(0);
  });
});
