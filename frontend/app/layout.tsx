import type { ReactNode } from "react";
import AutoUpdater from "@/components/AutoUpdater";
import "./globals.css";

export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="pt-BR">
      <body>
        <AutoUpdater />
        {children}
      </body>
    </html>
  );
}
