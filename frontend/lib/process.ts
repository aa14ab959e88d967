// Client of the shell's process service.
import { invoke } from "./shell";

/** Starts the program anew and ends this instance. */
export async function relaunch(): Promise<void> {
  await invoke<null>("plugin:process|restart", {});
}
