import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Pending = { cmd: string; args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const shell = vi.hoisted(() => ({
  inside: true,
  calls: [] as Pending[],
}));
vi.mock("@/lib/shell", () => {
  class Channel<T> {
    static next = 1;
    id = Channel.next++;
    onmessage: (message: T) => void = () => {};
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }
  return {
    Channel,
    isInsideShell: () => shell.inside,
    invoke: (cmd: string, args?: unknown) =>
      new Promise((resolve, reject) => shell.calls.push({ cmd, args, resolve, reject })),
  };
});

import AutoUpdater from "@/components/AutoUpdater";

const HANDLE = { rid: 4, currentVersion: "0.3.1", version: "0.4.0", date: null, body: null, rawJson: {} };
const FAILURE_TEXT = "[AutoUpdater] verificação silenciosa falhou:";

const settle = () => new Promise((r) => setTimeout(r, 0));
// Waits by the clock, not by a count of ticks: the first dynamic import of the client pieces
// can take many ticks on a loaded machine.
async function nextCall(cmd: string): Promise<Pending> {
  const deadline = Date.now() + 4_000;
  while (Date.now() < deadline) {
    const found = shell.calls.find((c) => c.cmd === cmd);
    if (found) return found;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`no call ${cmd}; calls: ${shell.calls.map((c) => c.cmd).join(", ")}`);
}
const commands = () => shell.calls.map((c) => c.cmd);

let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  shell.inside = true;
  shell.calls = [];
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  consoleError.mockRestore();
});

describe("AutoUpdater", () => {
  it("does nothing in a plain browser and renders nothing", async () => {
    shell.inside = false;
    const { container } = render(<AutoUpdater />);
    await settle();
    await settle();
    expect(container.innerHTML).toBe("");
    expect(shell.calls).toEqual([]);
    expect(consoleError).not.toHaveBeenCalled();
  });

  it("stops quietly when the check finds no update", async () => {
    const { container } = render(<AutoUpdater />);
    expect(container.innerHTML).toBe("");
    const check = await nextCall("plugin:updater|check");
    expect(check.args).toEqual({});
    check.resolve(null);
    await settle();
    await settle();
    expect(commands()).toEqual(["plugin:updater|check"]);
    expect(consoleError).not.toHaveBeenCalled();
  });

  it("checks, downloads and installs with a progress channel, then restarts", async () => {
    render(<AutoUpdater />);
    (await nextCall("plugin:updater|check")).resolve(HANDLE);
    const install = await nextCall("plugin:updater|download_and_install");
    const args = install.args as { rid: number; onEvent: { toJSON(): string; onmessage: (m: unknown) => void } };
    expect(args.rid).toBe(4);
    expect(JSON.parse(JSON.stringify(args))).toEqual({ rid: 4, onEvent: expect.stringMatching(/^__CHANNEL__:\d+$/) });
    // Progress messages are ignored.
    args.onEvent.onmessage({ event: "Started", data: { contentLength: 10 } });
    install.resolve(null);
    const restart = await nextCall("plugin:process|restart");
    restart.resolve(null);
    await settle();
    expect(commands()).toEqual(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]);
    expect(consoleError).not.toHaveBeenCalled();
  });

  it.each([
    ["the check", ["plugin:updater|check"]],
    ["the download and install", ["plugin:updater|check", "plugin:updater|download_and_install"]],
    ["the restart", ["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]],
  ])("writes the console text when %s fails and goes no further", async (_step, expected) => {
    render(<AutoUpdater />);
    const failure = "signature verification failed";
    for (const [i, cmd] of expected.entries()) {
      const call = await nextCall(cmd);
      if (i === expected.length - 1) call.reject(failure);
      else call.resolve(cmd === "plugin:updater|check" ? HANDLE : null);
    }
    for (let i = 0; i < 5; i++) await settle();
    expect(commands()).toEqual(expected);
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledWith(FAILURE_TEXT, failure);
  });

  it("stops after the check when removed meanwhile", async () => {
    const view = render(<AutoUpdater />);
    const check = await nextCall("plugin:updater|check");
    view.unmount();
    check.resolve(HANDLE);
    for (let i = 0; i < 5; i++) await settle();
    expect(commands()).toEqual(["plugin:updater|check"]);
  });

  it("does not restart when removed during the download", async () => {
    const view = render(<AutoUpdater />);
    (await nextCall("plugin:updater|check")).resolve(HANDLE);
    const install = await nextCall("plugin:updater|download_and_install");
    view.unmount();
    install.resolve(null);
    for (let i = 0; i < 5; i++) await settle();
    expect(commands()).toEqual(["plugin:updater|check", "plugin:updater|download_and_install"]);
    expect(consoleError).not.toHaveBeenCalled();
  });
});
