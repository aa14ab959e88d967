"use client";

import * as DialogPrimitive from "@radix-ui/react-dialog";
import type { ReactElement, ReactNode } from "react";
import { DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/docs/Dialog";

export interface ModalProps {
  trigger: ReactElement;
  title: string;
  subtitle: string;
  content: ReactNode;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** Escape on a select box whose menu is open closes only that menu. */
function keepOpenForMenu(event: KeyboardEvent) {
  const target = event.target as HTMLElement | null;
  if (target?.getAttribute?.("role") === "combobox" && target.getAttribute("aria-expanded") === "true")
    event.preventDefault();
}

/** A modal dialog; its content is mounted only while it is open. */
export default function Modal({ trigger, title, subtitle, content, open, onOpenChange }: ModalProps) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Trigger asChild>{trigger}</DialogPrimitive.Trigger>
      <DialogContent onEscapeKeyDown={keepOpenForMenu}>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{subtitle}</DialogDescription>
        </DialogHeader>
        <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5">{content}</div>
      </DialogContent>
    </DialogPrimitive.Root>
  );
}
