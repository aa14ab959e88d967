"use client";

import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";

export interface OutlineButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  icon?: ReactNode;
  label: string;
}

/** White bordered button; the ref reaches the button so that it can serve as a dialog trigger. */
export const OutlineButton = forwardRef<HTMLButtonElement, OutlineButtonProps>(function OutlineButton(
  { icon, label, className, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      {...rest}
      className={`flex h-10 items-center justify-center gap-2 whitespace-nowrap rounded-lg border border-varl-neutral-10 bg-white px-4 text-[0.875rem] font-semibold text-varl-neutral-4 transition-colors duration-150 ease-[cubic-bezier(0.4,0,0.2,1)] hover:border-varl-blue-11 hover:bg-varl-blue-11 hover:text-varl-blue-4 active:border-varl-blue-4 active:text-varl-blue-4 ${className ?? ""}`}
    >
      {icon ? <span className="inline-flex">{icon}</span> : null}
      {label}
    </button>
  );
});

export default OutlineButton;
