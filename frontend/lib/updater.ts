// Client of the shell's updater service.
import { Channel, invoke } from "./shell";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string | null;
  readonly body?: string | null;
  readonly rawJson: Record<string, unknown>;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
  }

  /** Downloads, verifies and starts the installer; the shell then ends the program. */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>();
    if (onEvent) channel.onmessage = onEvent;
    await invoke<null>("plugin:updater|download_and_install", { onEvent: channel, rid: this.rid });
  }
}

/** The newer release the feed offers, or null. */
export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  return meta ? new Update(meta) : null;
}
