import type { ReactNode } from "react";
import { ToastContainer } from "react-toastify";
import AutoUpdater from "@/components/AutoUpdater";
import { dmSans } from "@/lib/fonts";
import "./globals.css";

export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="pt-BR">
      <body className={`${dmSans.variable} antialiased bg-varl-neutral-12`}>
        <ToastContainer position="bottom-right" autoClose={4000} theme="colored" />
        <AutoUpdater />
        {children}
      </body>
    </html>
  );
}
