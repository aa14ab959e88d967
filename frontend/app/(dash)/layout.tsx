import type { ReactNode } from "react";
import DashboardFooter from "@/components/dashboard/DashboardFooter";
import DashboardHeader from "@/components/dashboard/DashboardHeader";
import { OrganizationProvider } from "@/components/dashboard/OrganizationContext";

export default function DashboardLayout({ children }: { children: ReactNode }) {
  return (
    <OrganizationProvider>
      <div className="flex min-h-screen flex-col">
        <DashboardHeader />
        <main className="w-full flex-1 p-8">{children}</main>
        <DashboardFooter />
      </div>
    </OrganizationProvider>
  );
}
