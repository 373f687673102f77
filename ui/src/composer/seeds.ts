// How the main window opens its local composer: choosing the account, resuming a stored draft,
// and the seeds of the reader's actions (reply, reply all, forward) and of the keys r, a and f.
import { invokeCommand, type CommandError } from "../ipc/client";
import { DICTIONARIES, translate, type Locale } from "../i18n";
import type { ComposeSeed, ComposeState, LocalDraft } from "./types";

export type SeedAccount = { id: string; enabled?: boolean };

/** The sending account: the seed's or the selected folder's when enabled, else the first enabled one. */
export function chooseAccount(seed: ComposeSeed, accounts: readonly SeedAccount[], folderAccountId?: string): string | undefined {
  const enabled = (id?: string) => id !== undefined && accounts.some((a) => a.id === id && a.enabled !== false);
  const wanted = seed.accountId ?? folderAccountId;
  if (enabled(wanted)) return wanted;
  return accounts.find((a) => a.enabled !== false)?.id;
}

/** The stored draft an opening resumes: matched by its origin (or reply) key, or the first unanswered one. */
export function findResumableDraft(drafts: readonly LocalDraft[], seed: ComposeSeed): LocalDraft | undefined {
  const key = seed.originMessageId || seed.inReplyTo || "";
  const inReplyTo = seed.inReplyTo ?? "";
  if (key) {
    return drafts.find((d) => (d.originMessageId || d.inReplyTo || "") === key && (d.inReplyTo ?? "") === inReplyTo);
  }
  return drafts.find((d) => !d.inReplyTo);
}

export function newDraftId(): string {
  return crypto.randomUUID();
}

/** The composer state for an account, resuming a matching stored draft when `draft_list` lists one. */
export async function resolveComposeState(seed: ComposeSeed, accountId: string): Promise<ComposeState> {
  const r = await invokeCommand<LocalDraft[]>("draft_list", { accountId });
  const drafts = r.ok && Array.isArray(r.data) ? r.data : [];
  const resumed = drafts.length > 0 ? findResumableDraft(drafts, seed) : undefined;
  return {
    accountId,
    draftId: resumed?.id ?? newDraftId(),
    inReplyTo: seed.inReplyTo,
    originMessageId: resumed?.originMessageId || seed.originMessageId || seed.inReplyTo,
    to: (resumed ? resumed.to : seed.to) ?? "",
    cc: (resumed ? resumed.cc : seed.cc) ?? "",
    subject: (resumed ? resumed.subject : seed.subject) ?? "",
    body: (resumed ? resumed.body : seed.body) ?? "",
    bcc: resumed?.bcc ?? "",
    attachments: Array.isArray(resumed?.attachments) ? resumed.attachments : [],
    html: resumed?.html === true,
  };
}

/** The message a reply or forward quotes. */
export type QuotedMessage = { id: string; accountId?: string; subject: string; fromName: string; fromAddr: string; text?: string | null };

function quote(locale: Locale, headKey: string, m: QuotedMessage): string {
  const meta = translate(locale, "reader.repliedMeta", { name: m.fromName, addr: m.fromAddr, subject: m.subject });
  return `\n\n${translate(locale, headKey)}\n${meta}\n\n${m.text ?? ""}`;
}

/** The head lines a reply or forward puts above the quoted message, in every interface language. */
const QUOTE_HEADS = Object.values(DICTIONARIES).flatMap((d) => [d.reader.repliedOriginal, d.reader.forwardedOriginal]);

/**
 * Where the quoted message of a reply or forward begins in a plain body: the start of the first line
 * that is a quote head line (the draft may come from either language), or undefined.
 */
export function quoteStart(body: string): number | undefined {
  let best: number | undefined;
  for (const head of QUOTE_HEADS) {
    for (let i = body.indexOf(head); i >= 0; i = body.indexOf(head, i + 1)) {
      const lineStart = i === 0 || body[i - 1] === "\n";
      const after = body[i + head.length];
      const lineEnd = after === undefined || after === "\n" || after === "\r";
      if (lineStart && lineEnd) {
        if (best === undefined || i < best) best = i;
        break;
      }
    }
  }
  return best;
}

/** The quote head that starts the body's quoted message (as `quoteStart` found it). */
export function quoteHeadAt(body: string, at: number): string | undefined {
  return QUOTE_HEADS.find((h) => body.startsWith(h, at));
}

export function replySubject(subject: string): string {
  return subject.toLowerCase().startsWith("re:") ? subject : `Re: ${subject}`;
}

export function forwardSubject(subject: string): string {
  return subject.startsWith("Fwd:") ? subject : `Fwd: ${subject}`;
}

/** Reply or reply all: the recipients come from `compose_reply`; a failure gives its error. */
export async function replySeed(
  m: QuotedMessage,
  replyAll: boolean,
  locale: Locale,
): Promise<{ ok: true; seed: ComposeSeed } | { ok: false; error: CommandError }> {
  const r = await invokeCommand<{ to?: string; cc?: string }>("compose_reply", { messageId: m.id, replyAll });
  if (!r.ok) return { ok: false, error: r.error };
  return {
    ok: true,
    seed: {
      accountId: m.accountId,
      to: r.data?.to ?? "",
      cc: r.data?.cc ?? "",
      subject: replySubject(m.subject),
      body: quote(locale, "reader.repliedOriginal", m),
      inReplyTo: m.id,
    },
  };
}

export function forwardSeed(m: QuotedMessage, locale: Locale): ComposeSeed {
  return {
    originMessageId: m.id,
    subject: forwardSubject(m.subject),
    body: quote(locale, "reader.forwardedOriginal", m),
  };
}

/** The keys r, a and f: opened directly, without stored drafts, recipients from the server or quoting. */
export function keyComposeState(
  keyName: "r" | "a" | "f",
  accountId: string,
  selected: { id: string; subject: string; fromAddr: string },
): ComposeState {
  const forward = keyName === "f";
  return {
    accountId,
    draftId: newDraftId(),
    inReplyTo: forward ? undefined : selected.id,
    originMessageId: selected.id,
    to: forward ? "" : selected.fromAddr,
    cc: "",
    bcc: "",
    attachments: [],
    html: false,
    subject: selected.subject ? `${forward ? "Fwd: " : "Re: "}${selected.subject}` : "",
    body: "",
  };
}

/**
 * The composer state for an opening with a seed: the chosen enabled account, a resumed draft when one
 * matches. Undefined when no local account is enabled (the caller asks the user to add one).
 */
export async function openLocalComposer(
  seed: ComposeSeed,
  accounts: readonly SeedAccount[],
  folderAccountId?: string,
): Promise<ComposeState | undefined> {
  const accountId = chooseAccount(seed, accounts, folderAccountId);
  return accountId === undefined ? undefined : resolveComposeState(seed, accountId);
}
