// Client of the desktop shell's command bridge (window.__PELMORA__, injected into the pages of
// the shell's local origin).

type Bridge = {
  invoke(cmd: string, args?: object | Uint8Array): Promise<unknown>;
  registerCallback(fn: (message: unknown) => void, once?: boolean): number;
  __callback(id: number, message: unknown): void;
};

const NOT_IN_SHELL = "not running inside the desktop shell";

function bridge(): Bridge | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as { __PELMORA__?: Bridge }).__PELMORA__;
}

/** True when the page runs in the desktop shell's web view. */
export function isInsideShell(): boolean {
  return bridge() !== undefined;
}

/**
 * Calls a native command or service operation. Resolves with the parsed JSON reply, or a
 * Uint8Array for a raw-bytes reply; rejects with the error value (a string for every refusal).
 */
export async function invoke<T = unknown>(cmd: string, args?: object | Uint8Array): Promise<T> {
  const b = bridge();
  if (!b) throw NOT_IN_SHELL;
  return (await b.invoke(cmd, args ?? {})) as T;
}

/** Messages streamed by the native side; passed as an argument, it travels as "__CHANNEL__:" + id. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    const b = bridge();
    if (!b) throw NOT_IN_SHELL;
    this.id = b.registerCallback((message) => this.onmessage(message as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
