// Outgoing mail of a mail-center mailbox: the draft kept on the device and on the service, saved
// and sent with a revision protocol that notices edits made elsewhere and never posts one request
// twice (a request id travels with every post and is looked for before posting again).
import { CenterError } from "../ipc/client";

export type DraftMode = "new" | "reply" | "reply_all" | "forward";

/** An attachment of the original message (by token) or a file added here (base64 content). */
export type DraftAttachment =
  | { token: string; filename?: string; content_type?: string; byte_size?: number }
  | { filename: string; content_type: string; byte_size: number; content: string };

export interface OutboundDraft {
  id: string;
  mailbox: string;
  mode: DraftMode;
  parent?: string;
  to: string[];
  cc: string[];
  subject: string;
  text: string;
  include_original: boolean;
  include_attachments: boolean;
  attachments: DraftAttachment[];
  revision: string; // "new" until the service has the draft
  attempt?: { body: Record<string, unknown> };
  conflict?: boolean;
}

/** A new, empty draft of a mailbox. */
export function emptyDraft(id: string, mailbox: string): OutboundDraft {
  return {
    id,
    mailbox,
    mode: "new",
    to: [],
    cc: [],
    subject: "",
    text: "",
    include_original: true,
    include_attachments: false,
    attachments: [],
    revision: "new",
  };
}

export interface CenterReply<T = unknown> {
  data: T;
  offline: boolean;
  cachedAt: string;
}

/** What the saver needs of the native side (the commands of one account). */
export interface DraftPort {
  request<T = unknown>(method: "GET" | "POST" | "PATCH", path: string, query?: Record<string, string>, body?: unknown): Promise<CenterReply<T>>;
  putLocal(draft: OutboundDraft): Promise<void>;
  removeLocal(id: string): Promise<void>;
  newId(): string;
}

export interface SaveOutcome {
  queued: boolean;
  offline: boolean;
}

type ServiceItem = { id?: unknown; status?: unknown; compose?: { revision?: unknown } | null };

/** The content fields the user edits, as they travel (what a finished send compares). */
function content(body: Record<string, unknown>) {
  return JSON.stringify([body.to, body.cc, body.subject, body.text, body.include_original, body.include_attachments, body.attachments]);
}

export function isUntouchedNew(d: OutboundDraft): boolean {
  return (
    d.revision === "new" &&
    !d.attempt &&
    d.to.length === 0 &&
    d.cc.length === 0 &&
    d.subject === "" &&
    d.text === "" &&
    d.attachments.length === 0
  );
}

/** The body posted to "/outbound": no attempt or conflict, attachments reduced to what travels. */
export function requestBody(d: OutboundDraft, send: boolean, requestId: string): Record<string, unknown> {
  const { attempt: _a, conflict: _c, ...rest } = d;
  const attachments = d.attachments.map((a) =>
    "token" in a ? { token: a.token } : { filename: a.filename, content_type: a.content_type, content: a.content },
  );
  return { ...rest, attachments, send, request_id: requestId };
}

export class DraftSaver {
  private chains = new Map<string, Promise<unknown>>();

  constructor(private port: DraftPort) {}

  /** Runs the operations of one draft one after another, each after the previous has ended. */
  private serial<T>(id: string, op: () => Promise<T>): Promise<T> {
    const prev = this.chains.get(id) ?? Promise.resolve();
    const next = prev.then(op, op);
    this.chains.set(id, next.catch(() => undefined));
    return next;
  }

  /**
   * Saves (or sends) `draft` after taking `fields` into it. `draft` is updated in place with the
   * revision, attempt and conflict state that the device keeps.
   */
  save(draft: OutboundDraft, fields: Partial<OutboundDraft>, send: boolean): Promise<SaveOutcome> {
    return this.serial(draft.id, async () => {
      Object.assign(draft, fields, { revision: draft.revision, attempt: draft.attempt, conflict: draft.conflict });
      if (!send && isUntouchedNew(draft)) return { queued: false, offline: false };
      await this.port.putLocal(draft);
      if (draft.conflict) throw new CenterError("MAIL_CONFLICT", "MAIL_CONFLICT");
      if (draft.attempt) {
        const finished = await this.reconcile(draft);
        if (finished) return { queued: true, offline: false };
      }
      const body = requestBody(draft, send, this.port.newId());
      draft.attempt = { body };
      await this.port.putLocal(draft);
      try {
        const reply = await this.port.request<{ revision?: unknown }>("POST", "/outbound", {}, body);
        this.adopt(draft, reply.data?.revision);
        await this.port.putLocal(draft);
        if (send) await this.finishSend(draft, body);
        return { queued: send, offline: false };
      } catch (e) {
        const code = e instanceof CenterError ? e.code : "";
        if (code === "MAIL_CONFLICT") {
          draft.conflict = true;
          await this.port.putLocal(draft);
        } else if (code === "MAIL_NETWORK" && !send) {
          return { queued: false, offline: true };
        }
        throw e;
      }
    });
  }

  private adopt(draft: OutboundDraft, revision: unknown) {
    if (typeof revision !== "string") throw new CenterError("MAIL_PROTOCOL", "MAIL_PROTOCOL");
    draft.revision = revision;
    delete draft.attempt;
  }

  private async lookUp(id: string): Promise<ServiceItem | undefined> {
    const queries: Record<string, string>[] = [{ id, status: "draft" }, { id }];
    for (const query of queries) {
      const reply = await this.port.request<{ items?: ServiceItem[] }>("GET", "/outbound", query);
      if (reply.offline) throw new CenterError("MAIL_NETWORK", "MAIL_NETWORK");
      const item = reply.data?.items?.find((i) => i.id === id) ?? reply.data?.items?.[0];
      if (item) return item;
    }
    return undefined;
  }

  private async conflict(draft: OutboundDraft): Promise<never> {
    draft.conflict = true;
    await this.port.putLocal(draft);
    throw new CenterError("MAIL_CONFLICT", "MAIL_CONFLICT");
  }

  /** Settles the stored attempt; true when that finished a send. */
  private async reconcile(draft: OutboundDraft): Promise<boolean> {
    const body = draft.attempt!.body;
    const wasSend = body.send === true;
    const basedOn = body.revision;
    const item = await this.lookUp(draft.id);
    const isDraft = item?.status === "draft";
    if (item && item.compose?.revision === body.request_id) {
      if ((wasSend && isDraft) || (!wasSend && !isDraft)) return this.conflict(draft);
      this.adopt(draft, body.request_id);
      await this.port.putLocal(draft);
      if (wasSend) {
        await this.finishSend(draft, body);
        return true;
      }
      return false;
    }
    if ((item && (!isDraft || item.compose?.revision !== basedOn)) || (!item && basedOn !== "new")) return this.conflict(draft);
    const reply = await this.port.request<{ revision?: unknown }>("POST", "/outbound", {}, body);
    this.adopt(draft, reply.data?.revision);
    await this.port.putLocal(draft);
    if (wasSend) {
      await this.finishSend(draft, body);
      return true;
    }
    return false;
  }

  /** Keeps edits made after the send as a new local draft, then forgets the sent one. */
  private async finishSend(draft: OutboundDraft, sent: Record<string, unknown>) {
    if (content(requestBody(draft, false, "")) !== content(sent)) {
      const copy: OutboundDraft = { ...draft, id: this.port.newId(), revision: "new" };
      delete copy.attempt;
      delete copy.conflict;
      await this.port.putLocal(copy);
    }
    await this.port.removeLocal(draft.id);
  }
}
