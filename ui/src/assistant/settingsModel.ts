// The assistant settings' data and the rules the settings screens apply to it: model slots filled
// from the catalogue or the managed service, cloud reviews, the Gmail consent's readiness, the
// autonomy whitelist and the automatic managed assignment.
import { endpointFor, offeredPresets, type Preset } from "./catalogue";

export type SlotName = "assistant" | "summarizer" | "embedding";
export const SLOTS: readonly SlotName[] = ["assistant", "summarizer", "embedding"];
export type SlotConfig = { providerId: string; modelId: string; baseUrl: string; format: string };
export type AiConfig = { assistant: SlotConfig; summarizer: SlotConfig; embedding: SlotConfig; cloudDataReviews: string[] };

export const MANAGED_ID = "vyr-managed";
export const EMPTY_SLOT: SlotConfig = { providerId: "", modelId: "", baseUrl: "", format: "" };

export type DataPolicy = { reviewId: string; provider: string; termsUrl: string; processingRegion?: string; retention?: string; deletion?: string };
export type ManagedModel = { id: string; name: string; dataPolicy: DataPolicy[] };
export type ManagedStatus = { enabled: boolean; models: ManagedModel[] };

const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function readSlot(v: unknown): SlotConfig {
  const o = (v ?? {}) as Record<string, unknown>;
  return { providerId: text(o.providerId), modelId: text(o.modelId), baseUrl: text(o.baseUrl), format: text(o.format) };
}

export function readConfig(v: unknown): AiConfig {
  const o = (v ?? {}) as Record<string, unknown>;
  const reviews = Array.isArray(o.cloudDataReviews) ? o.cloudDataReviews.filter((r): r is string => typeof r === "string") : [];
  return { assistant: readSlot(o.assistant), summarizer: readSlot(o.summarizer), embedding: readSlot(o.embedding), cloudDataReviews: reviews };
}

export function readManagedStatus(v: unknown): ManagedStatus {
  const o = (v ?? {}) as Record<string, unknown>;
  const models = Array.isArray(o.models) ? o.models : [];
  return {
    enabled: o.enabled === true,
    models: models
      .filter((m): m is Record<string, unknown> => !!m && typeof m === "object" && typeof (m as { id?: unknown }).id === "string")
      .map((m) => ({
        id: text(m.id),
        name: text(m.name) || text(m.id),
        dataPolicy: (Array.isArray(m.dataPolicy) ? m.dataPolicy : [])
          .filter((p): p is Record<string, unknown> => !!p && typeof p === "object")
          .map((p) => ({
            reviewId: text(p.reviewId),
            provider: text(p.provider),
            termsUrl: text(p.termsUrl),
            processingRegion: text(p.processingRegion),
            retention: text(p.retention),
            deletion: text(p.deletion),
          }))
          .filter((p) => p.reviewId !== ""),
      })),
  };
}

export const isEmptySlot = (s: SlotConfig) => !s.providerId && !s.modelId && !s.baseUrl && !s.format;
export const managedSlot = (modelId: string): SlotConfig => ({ providerId: MANAGED_ID, modelId, baseUrl: MANAGED_ID, format: "vyr_managed" });

/** The slot a preset fills, or null when its provider has no endpoint for its plan and format. */
export function slotFromPreset(p: Preset): SlotConfig | null {
  const e = endpointFor(p.providerId, p.plan, p.format);
  return e ? { providerId: p.providerId, modelId: p.modelName, baseUrl: e.apiBase, format: p.format } : null;
}

/** The preset the model select shows for a slot: the first offered one with its model name and format. */
export function shownPreset(slot: SlotConfig, presets?: readonly Preset[]): Preset | undefined {
  return offeredPresets(slot.providerId, presets).find((p) => p.modelName === slot.modelId && p.format === slot.format);
}

/** Every review id of a managed model is in the accepted list (a model without reviews is never accepted). */
export function reviewsAccepted(model: ManagedModel | undefined, accepted: readonly string[]): boolean {
  if (!model || model.dataPolicy.length === 0) return false;
  return model.dataPolicy.every((p) => accepted.includes(p.reviewId));
}

export const isConfigured = (s: SlotConfig) => s.providerId !== "" && s.modelId !== "";

/**
 * The Gmail consent's readiness: at least one of the assistant and summarizer slots configured, and
 * every managed one's model with at least one accepted review.
 */
export function consentReady(cfg: AiConfig, status: ManagedStatus | undefined): boolean {
  const slots = [cfg.assistant, cfg.summarizer].filter(isConfigured);
  if (slots.length === 0) return false;
  return slots.every((s) => {
    if (s.providerId !== MANAGED_ID) return true;
    const model = status?.models.find((m) => m.id === s.modelId);
    return !!model && model.dataPolicy.some((p) => cfg.cloudDataReviews.includes(p.reviewId));
  });
}

export type WhitelistEntry = { value: string; domainRule: boolean };
export type AutonomyLevel = "confirmAll" | "confirmSend" | "whitelistAuto";
export type AutonomyConfig = { level: AutonomyLevel; whitelist: WhitelistEntry[] };
export const LEVELS: ReadonlyArray<{ page: "L1" | "L2" | "L3"; level: AutonomyLevel }> = [
  { page: "L1", level: "confirmAll" },
  { page: "L2", level: "confirmSend" },
  { page: "L3", level: "whitelistAuto" },
];

export function readAutonomy(v: unknown): AutonomyConfig {
  const o = (v ?? {}) as Record<string, unknown>;
  const level = LEVELS.some((l) => l.level === o.level) ? (o.level as AutonomyLevel) : "confirmAll";
  const whitelist = (Array.isArray(o.whitelist) ? o.whitelist : [])
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object" && typeof (e as { value?: unknown }).value === "string")
    .map((e) => ({ value: text(e.value), domainRule: e.domainRule === true }));
  return { level, whitelist };
}

export function pageLevel(level: AutonomyLevel): "L1" | "L2" | "L3" {
  return LEVELS.find((l) => l.level === level)?.page ?? "L1";
}

/**
 * A typed whitelist entry in its stored form: trimmed and lower-cased, a domain written with one
 * leading "@". Null for a blank entry; "dup" when the list already holds it.
 */
export function whitelistEntry(typed: string, domainRule: boolean, list: readonly WhitelistEntry[]): WhitelistEntry | "dup" | null {
  const v = typed.trim().toLowerCase();
  if (!v) return null;
  const value = domainRule ? `@${v.replace(/^@+/, "")}` : v;
  if (value === "@") return null;
  if (list.some((e) => e.value === value && e.domainRule === domainRule)) return "dup";
  return { value, domainRule };
}

export type AssignIo = {
  managedStatus: () => Promise<ManagedStatus | undefined>;
  configGet: () => Promise<AiConfig | undefined>;
  configSet: (cfg: AiConfig) => Promise<boolean>;
};

/** One run of the managed assignment: fills empty assistant and summarizer slots; true when it changed them. */
export async function assignManagedOnce(io: AssignIo): Promise<boolean> {
  const status = await io.managedStatus();
  const first = status?.models[0];
  if (!first) return false;
  const cfg = await io.configGet();
  if (!cfg) return false;
  const next = { ...cfg };
  let changed = false;
  for (const slot of ["assistant", "summarizer"] as const) {
    if (isEmptySlot(cfg[slot])) {
      next[slot] = managedSlot(first.id);
      changed = true;
    }
  }
  if (!changed) return false;
  return io.configSet(next);
}

export const ASSIGN_TRIES = 30;
export const ASSIGN_INTERVAL_MS = 2000;

/**
 * Runs the assignment up to 30 times 2 s apart until it reports a change. The returned function
 * stops the poll.
 */
export function pollManagedAssignment(io: AssignIo, onDone?: (changed: boolean) => void): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let tries = 0;
  const run = async () => {
    if (stopped) return;
    tries += 1;
    const changed = await assignManagedOnce(io);
    if (stopped) return;
    if (changed || tries >= ASSIGN_TRIES) {
      onDone?.(changed);
      return;
    }
    timer = setTimeout(() => void run(), ASSIGN_INTERVAL_MS);
  };
  void run();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
