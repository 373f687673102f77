// The glossary store: the native side holds the glossary; an earlier version kept it in local
// storage, which is read as a fallback and moved over once.
import { invokeCommand } from "./client";
import { readStored, removeStored, STORAGE_KEYS } from "./storage";

export type GlossaryPair = { source: string; target: string };

export function cleanGlossary(value: unknown): GlossaryPair[] {
  if (!Array.isArray(value)) return [];
  const out: GlossaryPair[] = [];
  for (const e of value) {
    if (e === null || typeof e !== "object") continue;
    const { source, target } = e as { source?: unknown; target?: unknown };
    if (typeof source !== "string" || typeof target !== "string") continue;
    const s = source.trim();
    const t = target.trim();
    if (s && t) out.push({ source: s, target: t });
  }
  return out;
}

export function localGlossary(): GlossaryPair[] {
  try {
    return cleanGlossary(JSON.parse(readStored(STORAGE_KEYS.glossary, "[]")));
  } catch {
    return [];
  }
}

export async function readGlossary(): Promise<GlossaryPair[]> {
  try {
    const r = await invokeCommand<unknown>("ai_settings_get_glossary");
    if (r.ok) return Array.isArray(r.data) ? (r.data as GlossaryPair[]) : [];
  } catch {
    /* falls back below */
  }
  return localGlossary();
}

export async function saveGlossary(pairs: GlossaryPair[]): Promise<boolean> {
  try {
    const r = await invokeCommand<unknown>("ai_settings_set_glossary", { terms: cleanGlossary(pairs) });
    return r.ok && r.data === true;
  } catch {
    return false;
  }
}

export async function migrateLocalGlossary(): Promise<boolean> {
  const terms = localGlossary();
  if (terms.length === 0) return false;
  const r = await invokeCommand<unknown>("ai_settings_set_glossary", { terms });
  if (r.ok && r.data === true) {
    removeStored(STORAGE_KEYS.glossary);
    return true;
  }
  return false;
}
