import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, invoke, isInsideShell } from "@/lib/shell";

type Callback = (message: unknown) => void;

// A stand-in for the object the shell injects: records calls, answers with `reply`.
function installBridge(reply: (cmd: string, args: unknown) => Promise<unknown>) {
  const callbacks = new Map<number, { fn: Callback; once: boolean }>();
  let next = 1;
  const bridge = {
    invoke: vi.fn((cmd: string, args?: unknown) => reply(cmd, JSON.parse(JSON.stringify(args ?? {})))),
    registerCallback: vi.fn((fn: Callback, once = false) => {
      const id = next++;
      callbacks.set(id, { fn, once });
      return id;
    }),
    __callback(id: number, message: unknown) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(message);
    },
  };
  (window as unknown as { __PELMORA__?: unknown }).__PELMORA__ = bridge;
  return bridge;
}

afterEach(() => {
  delete (window as unknown as { __PELMORA__?: unknown }).__PELMORA__;
});

describe("outside the shell", () => {
  it("says so, and calls and channels fail with a text", async () => {
    expect(isInsideShell()).toBe(false);
    await expect(invoke("hello", { username: "a" })).rejects.toBe("not running inside the desktop shell");
    expect(() => new Channel()).toThrow();
  });
});

describe("inside the shell", () => {
  it("passes the name and arguments and hands back the reply", async () => {
    const bridge = installBridge(async (cmd, args) => `${cmd}:${JSON.stringify(args)}`);
    expect(isInsideShell()).toBe(true);
    await expect(invoke<string>("hello", { username: "Ana" })).resolves.toBe('hello:{"username":"Ana"}');
    await expect(invoke("plugin:updater|check")).resolves.toBe("plugin:updater|check:{}");
    expect(bridge.invoke).toHaveBeenCalledTimes(2);
  });

  it("keeps raw-byte arguments and replies as Uint8Array", async () => {
    const bytes = new Uint8Array([37, 80, 68, 70]);
    const bridge = installBridge(async () => new Uint8Array([1, 2]));
    bridge.invoke.mockImplementationOnce(async (_cmd: string, args?: unknown) => args);
    expect(await invoke("x", bytes)).toBe(bytes);
    const reply = await invoke<Uint8Array>("plugin:fs|read_file", { path: "a" });
    expect(reply).toBeInstanceOf(Uint8Array);
    expect(Array.from(reply)).toEqual([1, 2]);
  });

  it("rejects with the native error value unchanged", async () => {
    installBridge(async (cmd) => {
      throw `Command ${cmd} not found`;
    });
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("streams channel messages in order and serializes the channel by id", async () => {
    const bridge = installBridge(async (_cmd, args) => args);
    const channel = new Channel<{ event: string }>();
    const seen: string[] = [];
    channel.onmessage = (m) => seen.push(m.event);
    const sent = await invoke<{ onEvent: string }>("plugin:updater|download_and_install", { rid: 1, onEvent: channel });
    expect(sent.onEvent).toBe(`__CHANNEL__:${channel.id}`);
    for (const event of ["Started", "Progress", "Finished"]) bridge.__callback(channel.id, { event });
    expect(seen).toEqual(["Started", "Progress", "Finished"]);
    expect(new Channel().id).not.toBe(channel.id);
  });
});
