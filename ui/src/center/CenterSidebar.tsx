// The mail-center mailboxes in the sidebar: one group per account with its six views.
import { useLocale } from "../i18n";
import { AccountGroup, FolderTree } from "../workspace/Sidebar";
import type { FolderRecord } from "../workspace/types";
import { centerFolders, type CenterView } from "./logic";
import type { CenterAccount, CenterSelection } from "./useMailCenter";

export function centerFolderRecords(
  accountId: string,
  counts: Record<string, number> | undefined,
  totals: Record<string, number>,
): FolderRecord[] {
  return centerFolders(accountId, counts, totals).map((f) => ({
    id: f.id,
    accountId: f.accountId,
    name: f.name,
    path: f.path,
    specialUse: f.role,
    unreadCount: f.unreadCount,
    totalCount: f.totalCount,
  }));
}

export type CenterSidebarProps = {
  accounts: readonly CenterAccount[];
  counts: Record<string, Record<string, number>>;
  totals: Record<string, number>;
  selection: CenterSelection | null;
  onSelect: (s: CenterSelection) => void;
};

export function CenterSidebar(p: CenterSidebarProps) {
  const { t } = useLocale();
  const selectedId = p.selection ? `${p.selection.accountId}:${p.selection.view}` : null;
  return (
    <>
      {p.accounts.map((a) => {
        const name = a.displayName || a.email;
        return (
          <AccountGroup key={a.id} name={name} email={a.email} disabled={!!a.disabled} marker={{ "data-center-account": a.id }}>
            {a.disabled ? (
              <div className="account-group__status">{t("common.disabled")}</div>
            ) : (
              <FolderTree
                folders={centerFolderRecords(a.id, p.counts[a.id], p.totals)}
                selectedId={selectedId}
                onSelect={(id) => p.onSelect({ accountId: a.id, view: id.slice(a.id.length + 1) as CenterView })}
              />
            )}
          </AccountGroup>
        );
      })}
    </>
  );
}
