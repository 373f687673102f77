// Routing of the workspace's keys: global keys always act; list keys only outside text entry,
// without modifiers and while no dialog is open.

export type ListKeyAction = "next" | "prev" | "help" | "star" | "trash" | "reply" | "replyAll" | "forward" | "enter" | "compose";
export type GlobalKeyAction = "focusSearch" | "selectSearch" | "profile" | "escape";

export type KeyInput = {
  key: string;
  metaKey?: boolean;
  ctrlKey?: boolean;
  altKey?: boolean;
  target?: EventTarget | null;
};

const NEEDS_SELECTION: ReadonlySet<ListKeyAction> = new Set(["star", "trash", "reply", "replyAll", "forward", "enter"]);

const LIST_KEYS: Record<string, ListKeyAction> = {
  j: "next",
  ArrowDown: "next",
  k: "prev",
  ArrowUp: "prev",
  "?": "help",
  e: "star",
  s: "star",
  x: "trash",
  r: "reply",
  a: "replyAll",
  f: "forward",
  Enter: "enter",
  n: "compose",
  N: "compose",
};

/** How a shortcut with the command modifier is written on this platform: "⌘K" on a Mac, else "Ctrl+K". */
export function modifierKey(platform: "mac" | "other", key: string): string {
  return platform === "mac" ? `⌘${key}` : `Ctrl+${key}`;
}

/** Whether keystrokes at this target belong to text entry. */
export function isTextEntry(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  if (el.isContentEditable || el.closest?.("[contenteditable]:not([contenteditable='false'])")) return true;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select";
}

export function routeGlobalKey(e: KeyInput): GlobalKeyAction | null {
  if (e.key === "Escape") return "escape";
  if (!(e.metaKey || e.ctrlKey) || e.altKey) return null;
  switch (e.key.toLowerCase()) {
    case "k":
      return "focusSearch";
    case "f":
      return "selectSearch";
    case "i":
      return "profile";
    default:
      return null;
  }
}

export function routeListKey(e: KeyInput, ctx: { dialogOpen: boolean; hasSelection: boolean }): ListKeyAction | null {
  if (e.metaKey || e.ctrlKey || e.altKey) return null;
  if (ctx.dialogOpen || isTextEntry(e.target)) return null;
  const action = LIST_KEYS[e.key];
  if (!action) return null;
  if (NEEDS_SELECTION.has(action) && !ctx.hasSelection) return null;
  return action;
}
