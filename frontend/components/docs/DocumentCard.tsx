"use client";

import { FilePen } from "lucide-react";
import { useState, type ReactNode } from "react";
import Modal from "@/components/docs/Modal";
import { OutlineButton } from "@/components/docs/OutlineButton";

export interface DocumentCardProps {
  title: string;
  subtitle: string;
  /** Makes the dialog's form, given the operation that closes the dialog. */
  form: (close: () => void) => ReactNode;
}

export default function DocumentCard({ title, subtitle, form }: DocumentCardProps) {
  const [open, setOpen] = useState(false);

  return (
    <div className="flex w-full items-center justify-between rounded-xl border border-varl-neutral-10 bg-white px-5 py-4 shadow-[var(--default-shadow)]">
      <div className="flex items-center gap-4">
        <div className="flex size-12 shrink-0 items-center justify-center rounded-lg bg-varl-blue-10">
          <FilePen size={20} className="text-varl-blue-5" aria-hidden="true" />
        </div>
        <div className="flex flex-col gap-0.5">
          <p className="font-semibold text-varl-neutral-2">{title}</p>
          <p className="text-[0.875rem] text-varl-neutral-5">{subtitle}</p>
        </div>
      </div>
      <Modal
        trigger={<OutlineButton label="Gerar documento" />}
        title={title}
        subtitle={subtitle}
        content={form(() => setOpen(false))}
        open={open}
        onOpenChange={setOpen}
      />
    </div>
  );
}
