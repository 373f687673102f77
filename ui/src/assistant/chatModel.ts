// The assistant chat's data: messages, the events of a turn, drafts, send outcomes and receipts.
import type { CommandError } from "../ipc/client";
import { zhCN } from "../i18n/zh-CN";

export type Egress = { read: number; chars: number; tools: number };
export type ChatMessage = { role: "user" | "assistant"; text: string; error?: CommandError; stopped?: boolean; egress?: Egress };

export type PendingDraft = { id: string; inReplyTo: string; to: string; subject: string; body: string; quoted: string; accountId: string; createdAt: number };

export type ChatEventPayload = { sessionId?: unknown; operationId?: unknown; accountId?: unknown; event?: { kind?: unknown; [k: string]: unknown } };

export type SendOutcome =
  | { kind: "queued"; reference: string }
  | { kind: "approved"; audit: "auto" | "human" }
  | { kind: "blocked"; reason: "draftNotFound" | "emptyRecipients" }
  | { kind: "requireHuman"; reason: string; draft: PendingDraft };

const str = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

export function readDraft(v: unknown): PendingDraft {
  const o = (v ?? {}) as Record<string, unknown>;
  const created = Number(o.createdAt);
  return {
    id: str(o.id),
    inReplyTo: str(o.inReplyTo),
    to: str(o.to),
    subject: str(o.subject),
    body: str(o.body),
    quoted: str(o.quoted),
    accountId: str(o.accountId),
    createdAt: Number.isFinite(created) ? created : 0,
  };
}

export function readOutcome(v: unknown): SendOutcome | undefined {
  const o = (v ?? {}) as Record<string, unknown>;
  switch (o.kind) {
    case "queued":
      return { kind: "queued", reference: str(o.reference) };
    case "approved":
      return { kind: "approved", audit: o.audit === "auto" ? "auto" : "human" };
    case "blocked":
      return { kind: "blocked", reason: o.reason === "emptyRecipients" ? "emptyRecipients" : "draftNotFound" };
    case "requireHuman":
      return { kind: "requireHuman", reason: typeof o.reason === "string" && o.reason ? o.reason : "autonomyFullConfirm", draft: readDraft(o.draft) };
    default:
      return undefined;
  }
}

export type Current = { sessionId: string; operationId: string; accountId: string };

/** Whether an event belongs to the current session, operation and mailbox. */
export function isCurrent(p: ChatEventPayload, cur: Current): boolean {
  return p.sessionId === cur.sessionId && p.operationId === cur.operationId && p.accountId === cur.accountId;
}

export type EventEffect = { messages: ChatMessage[]; draft?: PendingDraft };

/** The conversation after one event of the current turn; unknown kinds leave it as it was. */
export function applyEvent(messages: ChatMessage[], event: ChatEventPayload["event"]): EventEffect {
  const kind = event?.kind;
  if (kind === "delta") {
    const text = str(event?.text);
    const last = messages[messages.length - 1];
    if (last && last.role === "assistant") return { messages: [...messages.slice(0, -1), { ...last, text: last.text + text }] };
    return { messages: [...messages, { role: "assistant", text }] };
  }
  if (kind === "draftCreated" && event?.draft && typeof event.draft === "object") return { messages, draft: readDraft(event.draft) };
  if (kind === "egress") {
    const lastIndex = messages.length - 1;
    const last = messages[lastIndex];
    if (!last || last.role !== "assistant") return { messages };
    const read = Array.isArray(event?.readMessageIds) ? event.readMessageIds.length : 0;
    const egress = { read, chars: Number(event?.injectedChars ?? 0) || 0, tools: Number(event?.toolCalls ?? 0) || 0 };
    return { messages: [...messages.slice(0, -1), { ...last, egress }] };
  }
  return { messages };
}

/** Marks the last assistant message stopped, or appends an empty stopped one. */
export function markStopped(messages: ChatMessage[]): ChatMessage[] {
  const last = messages[messages.length - 1];
  if (last && last.role === "assistant") return [...messages.slice(0, -1), { ...last, stopped: true }];
  return [...messages, { role: "assistant", text: "", stopped: true }];
}

const ACCOUNT_CODES = new Set(["NEEDS_REAUTH", "AUTH_INVALID_TOKEN"]);

/**
 * Whether the VYR account is missing or its sign-in lapsed: the account's codes, except a mailbox's
 * own lapsed authorization, which shares NEEDS_REAUTH but which no VYR sign-in can mend.
 */
export function isAccountError(e: CommandError): boolean {
  return ACCOUNT_CODES.has(e.code) && !isMailboxReauth(e);
}

/**
 * Whether a mailbox's own credentials are missing or its authorization lapsed (its password or token
 * could not be read for the send): the mail layer's refusal, in the words that the Chinese
 * dictionary's `errors.NEEDS_REAUTH` holds. Only the mailbox's re-authorization in the accounts
 * dialog mends it.
 */
export function isMailboxReauth(e: CommandError): boolean {
  return e.code === "NEEDS_REAUTH" && String(e.message ?? "").trim() === zhCN.errors.NEEDS_REAUTH;
}

/**
 * Whether a send was refused because nobody is signed in: the native refusal in the words that the
 * Chinese dictionary's `ai.review.signInRedraft` holds.
 */
export function isSignedOutSend(e: CommandError): boolean {
  return e.code === "NEEDS_REAUTH" && String(e.message ?? "").trim() === zhCN.ai.review.signInRedraft;
}

/** Errors the assistant settings can mend: the account, the cloud consent, or a model setting. */
export function opensSettings(e: CommandError): boolean {
  if (isAccountError(e) || e.code === "AI_CLOUD_DATA_CONSENT") return true;
  return e.code === "INVALID_ARGUMENT" && (e.message.includes("模型") || e.message.includes("AI 设置"));
}

export type Fact = {
  request_ref: string;
  effect_id?: string | null;
  kind: string;
  state: string;
  authorization?: string;
  prompt_tokens?: number | null;
  completion_tokens?: number | null;
  operation?: string;
  http_status?: number | null;
};

const TASK_KINDS = new Set(["background", "model", "tool", "smtp", "center"]);

/** The dictionary key naming what a fact's task was, by its kind ("background" is classification). */
export function taskKey(f: Pick<Fact, "kind">): string {
  return `ai.panel.tasks.${TASK_KINDS.has(f.kind) ? f.kind : "other"}`;
}

export type Reason = { key: string; values?: Record<string, number> };

/**
 * Why a fact's task did not succeed, as a dictionary key: a failed classification says the summary
 * model is missing when it is (every run fails then) and otherwise that the next run takes the
 * message again; a request the service answered with an HTTP error names the status. Undefined for
 * a task that succeeded, was cancelled or still runs.
 */
export function failureReason(f: Fact, summarizerMissing: boolean): Reason | undefined {
  if (f.state !== "failed" && f.state !== "rejected" && f.state !== "pending_unknown") return undefined;
  if (f.state === "pending_unknown") return { key: "ai.panel.why.unknown" };
  if (f.kind === "background") return { key: summarizerMissing ? "ai.panel.why.noSummarizer" : "ai.panel.why.classifyLater" };
  const status = typeof f.http_status === "number" ? f.http_status : 0;
  if (status === 401 || status === 403) return { key: "ai.panel.why.auth", values: { status } };
  if (status === 429) return { key: "ai.panel.why.rate", values: { status } };
  if (status >= 400) return { key: "ai.panel.why.http", values: { status } };
  return { key: f.state === "rejected" ? "ai.panel.why.rejected" : "ai.panel.why.failed" };
}

/** Whether a reason depends on the summary model's setting (read only when one may need it). */
export const needsSummarizerCheck = (facts: readonly Fact[]) => facts.some((f) => f.kind === "background" && f.state === "failed");

/** The dictionary key or raw text of a fact's state: a succeeded delivery reads as "sent". */
export function factState(f: Pick<Fact, "kind" | "state">): string {
  return f.state === "succeeded" && (f.kind === "center" || f.kind === "smtp") ? "sent" : f.state;
}

export const RECEIPTS_SHOWN = 20;

export function lastFacts<T>(facts: readonly T[]): T[] {
  return facts.slice(-RECEIPTS_SHOWN);
}

export const canReconcile = (f: Fact) => (f.kind === "model" && f.authorization === "managed") || f.kind === "center";

/** The send request of a reviewed draft. */
export function sendRequest(draftId: string, accountId: string, to: string, subject: string, body: string, level: string) {
  return { draftId, accountId, to, subject, body, humanApproved: true, clientClaim: level };
}
