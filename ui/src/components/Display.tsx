// Small display controls: avatar, count badge, skeleton lines and the empty state.
import type { ReactNode } from "react";
import { Mail } from "lucide-react";
import { avatarColor, avatarInitial } from "../theme/avatar";
import { useT } from "../i18n";

export function Avatar({ name, size = "md" }: { name: string; size?: "sm" | "md" }) {
  return (
    <span className={`vyr-avatar vyr-avatar--${size}`} style={{ background: avatarColor(name) }} aria-hidden="true">
      {avatarInitial(name)}
    </span>
  );
}

export function badgeText(count: number): string | null {
  if (!Number.isFinite(count) || count <= 0) return null;
  return count > 99 ? "99+" : String(Math.floor(count));
}

export function CountBadge({ count }: { count: number }) {
  const t = useT();
  const text = badgeText(count);
  if (text === null) return null;
  return (
    <span className="vyr-badge" aria-label={t("mail.unread", { n: count })}>
      {text}
    </span>
  );
}

export function Skeleton({ lines = 3, height = 16 }: { lines?: number; height?: number }) {
  return (
    <div className="vyr-skeleton" aria-hidden="true">
      {Array.from({ length: Math.max(0, lines) }, (_, i) => (
        <div key={i} className="vyr-skeleton__bar" style={{ height, width: i === lines - 1 ? "60%" : "100%" }} />
      ))}
    </div>
  );
}

export type EmptyStateProps = {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  size?: "md" | "lg";
};

export function EmptyState({ icon, title, description, action, size = "md" }: EmptyStateProps) {
  return (
    <div className={`vyr-empty vyr-empty--${size}`} role="status">
      <div className="vyr-empty__icon">{icon ?? <Mail size={size === "lg" ? 48 : 36} strokeWidth={1.5} aria-hidden />}</div>
      <div className="vyr-empty__title">{title}</div>
      {description && <div className="vyr-empty__desc">{description}</div>}
      {action && <div className="vyr-empty__action">{action}</div>}
    </div>
  );
}
