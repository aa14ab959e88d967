import { Info } from "lucide-react";
import type { ReactNode } from "react";

/** The sign-in card shared by both steps: heading and line, then the form. */
export function AuthCard({ title, line, children }: { title: string; line: ReactNode; children: ReactNode }) {
  return (
    <div className="flex min-h-screen flex-col items-center justify-center">
      <div className="w-full max-w-[28rem]">
        <div className="flex flex-col gap-8 rounded-[1rem] bg-white p-8 shadow-[var(--auth-wrapper-shadow)]">
          <div className="flex flex-col gap-1">
            <h1 className="text-[28px] font-semibold text-varl-blue-4">{title}</h1>
            <p className="text-[0.875rem] text-varl-neutral-5">{line}</p>
          </div>
          {children}
        </div>
      </div>
    </div>
  );
}

export function Banner({ children }: { children: ReactNode }) {
  return (
    <div className="flex items-center gap-2 rounded-[0.5rem] bg-varl-blue-11 px-3 py-2.5 text-[0.875rem] text-varl-blue-4">
      <Info size={16} className="shrink-0" />
      <span>{children}</span>
    </div>
  );
}

export function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-[0.875rem] font-semibold text-varl-neutral-3">
        {label}
      </label>
      <div className="flex h-11 items-center gap-2 rounded-[0.5rem] border border-varl-neutral-10 bg-white px-3 transition-colors duration-150 focus-within:border-varl-blue-5">
        {children}
      </div>
    </div>
  );
}

export const inputClass =
  "h-full w-full min-w-0 bg-transparent text-[0.875rem] text-varl-neutral-2 placeholder:text-varl-neutral-8 focus:outline-none";

export const submitClass =
  "h-11 rounded-[0.5rem] bg-varl-blue-5 text-[0.875rem] font-semibold text-white shadow-[0px_4px_16px_0px_rgba(37,99,235,0.3)] transition-colors duration-150 hover:bg-varl-blue-4 active:bg-varl-blue-3 disabled:bg-varl-neutral-9 disabled:shadow-none";
