// Avatar initial and colour: a stable hash of the name picks one of the eight palette colours.

export function avatarInitial(name: string): string {
  const trimmed = (name ?? "").trim();
  if (!trimmed) return "?";
  const first = String.fromCodePoint(trimmed.codePointAt(0)!);
  return first.toUpperCase();
}

export function avatarColorIndex(name: string): number {
  const s = name ?? "";
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return Math.abs(h) % 8;
}

export function avatarColor(name: string): string {
  return `var(--palette-${avatarColorIndex(name)})`;
}
