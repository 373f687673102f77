// Pure logic behind useMailEvents, kept apart from React so it is testable on its own.

export type AccountRef = { id: string; disabled?: boolean };
export type SyncStatePayload = { accountId: string; state: string; [k: string]: unknown };

/** The account a new-mail id belongs to: the longest account id that, followed by ":", begins it. */
export function accountForMessage<A extends AccountRef>(accounts: readonly A[], messageId: unknown): A | undefined {
  if (typeof messageId !== "string") return undefined;
  let best: A | undefined;
  for (const a of accounts) {
    if (messageId.startsWith(a.id + ":") && (!best || a.id.length > best.id.length)) best = a;
  }
  return best;
}

export interface MailEventCallbacks {
  onStateChanged?: (payload: SyncStatePayload) => void;
  onSettled?: () => void;
  onArrival?: (messageId: string) => void;
}

export type Getter<T> = () => T;

/**
 * The event handling of useMailEvents. Getters return the latest accounts, loader and callbacks,
 * so handlers always use what the component gave last.
 */
export class MailEventsController {
  private closed = false;
  private latest = new Map<string, SyncStatePayload>();

  constructor(
    private accounts: Getter<readonly AccountRef[]>,
    private loadFolders: Getter<(accountId: string, reselectInbox: boolean) => Promise<unknown> | unknown>,
    private callbacks: Getter<MailEventCallbacks>,
  ) {}

  close(): void {
    this.closed = true;
  }

  isClosed(): boolean {
    return this.closed;
  }

  private async reload(accountId: string): Promise<boolean> {
    if (this.closed) return false;
    const a = this.accounts().find((x) => x.id === accountId);
    if (!a || a.disabled) return false;
    try {
      await this.loadFolders()(accountId, false);
    } catch {
      /* the loader reports its own failures */
    }
    return true;
  }

  async onFocus(): Promise<void> {
    await Promise.all(this.accounts().map((a) => this.reload(a.id)));
  }

  async onSyncState(payload: SyncStatePayload): Promise<void> {
    if (!payload || typeof payload.accountId !== "string") return;
    this.latest.set(payload.accountId, payload);
    if (payload.state === "syncing") {
      this.callbacks().onStateChanged?.(payload);
      return;
    }
    await this.reload(payload.accountId);
    if (this.closed || this.latest.get(payload.accountId) !== payload) return;
    this.callbacks().onStateChanged?.(payload);
    this.callbacks().onSettled?.();
  }

  async onNewMail(messageId: unknown): Promise<void> {
    const a = accountForMessage(this.accounts(), messageId);
    if (!a || a.disabled || this.closed) return;
    await this.reload(a.id);
    this.callbacks().onArrival?.(messageId as string);
  }
}
