"use client";

import { useEffect } from "react";
import { isInsideShell } from "@/lib/shell";

/** Silent update check on every full page load inside the shell; renders nothing. */
export default function AutoUpdater() {
  useEffect(() => {
    if (!isInsideShell()) return;
    let cancelled = false;
    void (async () => {
      try {
        const [{ check }, { relaunch }] = await Promise.all([import("@/lib/updater"), import("@/lib/process")]);
        const update = await check();
        if (cancelled || !update) return;
        await update.downloadAndInstall(() => {});
        if (cancelled) return;
        await relaunch();
      } catch (error) {
        console.error("[AutoUpdater] verificação silenciosa falhou:", error);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);
  return null;
}
