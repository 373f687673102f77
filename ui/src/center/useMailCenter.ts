// The main window's mail-center state: the accounts, the selected view, the search query, the
// compose and refresh signals, the unread counts per account and the totals per view.
import { useCallback, useEffect, useRef, useState } from "react";
import { CenterError, invokeCenter } from "../ipc/client";
import type { CenterView } from "./logic";
import { centerPort } from "./ops";

export type CenterAccount = {
  id: string;
  email: string;
  displayName?: string;
  disabled?: boolean;
  blocked?: boolean;
  connectionId: string;
};

export type CenterSelection = { accountId: string; view: CenterView };

export type MailCenter = {
  accounts: CenterAccount[];
  selection: CenterSelection | null;
  query: string;
  composeSignal: number;
  refreshSignal: number;
  counts: Record<string, Record<string, number>>;
  totals: Record<string, number>;
  select: (s: CenterSelection | null) => void;
  setQuery: (q: string) => void;
  compose: () => void;
  refresh: () => void;
  reloadAccounts: () => Promise<CenterAccount[]>;
  reportTotal: (folderId: string, total: number) => void;
};

const usable = (a: CenterAccount) => !a.disabled && !a.blocked;

/** The mail-center accounts as `center_accounts` lists them; a reply without a list is a protocol fault. */
export async function readCenterAccounts(): Promise<CenterAccount[]> {
  const reply = await invokeCenter<{ accounts?: unknown }>("center_accounts");
  if (!reply || !Array.isArray(reply.accounts)) throw new CenterError("MAIL_PROTOCOL", "MAIL_PROTOCOL");
  return reply.accounts as CenterAccount[];
}

export function useMailCenter(): MailCenter {
  const [accounts, setAccounts] = useState<CenterAccount[]>([]);
  const [selection, setSelection] = useState<CenterSelection | null>(null);
  const [query, setQuery] = useState("");
  const [composeSignal, setCompose] = useState(0);
  const [refreshSignal, setRefresh] = useState(0);
  const [counts, setCounts] = useState<Record<string, Record<string, number>>>({});
  const [totals, setTotals] = useState<Record<string, number>>({});
  const alive = useRef(true);

  const reloadAccounts = useCallback(async () => {
    try {
      const list = await readCenterAccounts();
      if (!alive.current) return list;
      setAccounts(list);
      // The selection lasts only while its account exists and is enabled.
      setSelection((s) => (s && list.some((a) => a.id === s.accountId && !a.disabled) ? s : null));
      return list;
    } catch {
      // Outside the desktop shell, or before the commands answer: no mail-center mailboxes.
      return [];
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void reloadAccounts();
    return () => {
      alive.current = false;
    };
  }, [reloadAccounts]);

  const refresh = useCallback(() => {
    setRefresh((n) => n + 1);
    void reloadAccounts();
  }, [reloadAccounts]);

  // Counts of every usable account, again whenever the accounts or the refresh signal change.
  useEffect(() => {
    let current = true;
    for (const a of accounts) {
      if (!usable(a)) continue;
      centerPort(a.id)
        .request<Record<string, number>>("GET", "/unread-counts")
        .then(
          (r) => {
            if (current) setCounts((c) => ({ ...c, [a.id]: (r.data ?? {}) as Record<string, number> }));
          },
          () => {
            if (!current) return;
            setCounts((c) => {
              const next = { ...c };
              delete next[a.id];
              return next;
            });
          },
        );
    }
    return () => {
      current = false;
    };
  }, [accounts, refreshSignal]);

  const select = useCallback((s: CenterSelection | null) => {
    setSelection(s);
    setQuery("");
    if (s) setCompose(0);
  }, []);

  const reportTotal = useCallback((folderId: string, total: number) => {
    setTotals((t) => (t[folderId] === total ? t : { ...t, [folderId]: total }));
  }, []);

  return {
    accounts,
    selection,
    query,
    composeSignal,
    refreshSignal,
    counts,
    totals,
    select,
    setQuery,
    compose: () => setCompose((n) => n + 1),
    refresh,
    reloadAccounts,
    reportTotal,
  };
}
