import type { ButtonHTMLAttributes, ReactNode } from "react";

export type ButtonVariant = "primary" | "secondary" | "danger";
export type ButtonSize = "sm" | "md" | "lg";

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Square, icon-only form; give it an aria-label. */
  icon?: boolean;
  children?: ReactNode;
};

export function Button({ variant = "secondary", size = "md", icon = false, type = "button", className, ...rest }: ButtonProps) {
  const cls = ["vyr-btn", `vyr-btn--${variant}`, `vyr-btn--${size}`, icon ? "vyr-btn--icon" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return <button type={type} className={cls} {...rest} />;
}
