// The sidebar: one group per account with its folder tree, and the add-account button.
import { Archive, Folder, Inbox, Plus, Send, ShieldAlert, Trash2, FileText } from "lucide-react";
import { useLocale } from "../i18n";
import { Avatar, Button, CountBadge } from "../components";
import { folderLabel, folderName, sortFolderTree } from "./folders";
import type { AccountConfig, FolderRecord } from "./types";
import { Brand, type Platform } from "./Chrome";

const icon = { size: 16, strokeWidth: 1.5, "aria-hidden": true } as const;

function RoleIcon({ role }: { role: string | null }) {
  switch (role) {
    case "inbox":
      return <Inbox {...icon} />;
    case "sent":
      return <Send {...icon} />;
    case "drafts":
      return <FileText {...icon} />;
    case "trash":
      return <Trash2 {...icon} />;
    case "junk":
      return <ShieldAlert {...icon} />;
    case "archive":
      return <Archive {...icon} />;
    default:
      return <Folder {...icon} />;
  }
}

export type FolderTreeProps = {
  folders: readonly FolderRecord[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  onJump?: (id: string) => void;
};

export function FolderTree({ folders, selectedId, onSelect, onJump }: FolderTreeProps) {
  const { t, locale } = useLocale();
  return (
    <ul className="folder-tree" role="tree">
      {sortFolderTree(folders).map((f) => {
        const label = folderLabel(t, f, locale);
        return (
          <li key={f.id} role="none">
            <button
              type="button"
              role="treeitem"
              aria-selected={f.id === selectedId}
              aria-label={label}
              title={onJump ? `${label}\n${t("mail.jumpUnreadHint")}` : label}
              className={`folder ${f.id === selectedId ? "folder--selected" : ""}`}
              onClick={(e) => {
                if (e.detail >= 2) return;
                onSelect(f.id);
              }}
              onDoubleClick={onJump ? () => onJump(f.id) : undefined}
            >
              <RoleIcon role={f.specialUse} />
              <span className="folder__name">{folderName(t, f)}</span>
              <CountBadge count={f.unreadCount} />
            </button>
          </li>
        );
      })}
    </ul>
  );
}

/** One account's group: its name and address (shortened to the sidebar's width, whole on hover),
 * then what the caller shows for it. */
export function AccountGroup(p: { name: string; email: string; disabled: boolean; children: React.ReactNode; marker?: Record<string, string> }) {
  return (
    <section className={`account-group ${p.disabled ? "account-group--disabled" : ""}`} aria-label={p.name} {...p.marker}>
      <div className="account-group__head">
        <Avatar name={p.name} size="sm" />
        <div className="account-group__who">
          <div className="account-group__name" title={p.name}>
            {p.name}
          </div>
          <div className="account-group__email" title={p.email}>
            {p.email}
          </div>
        </div>
      </div>
      {p.children}
    </section>
  );
}

export type SidebarProps = {
  platform: Platform;
  accounts: readonly AccountConfig[];
  folders: readonly FolderRecord[];
  syncStates: Readonly<Record<string, string>>;
  selectedFolderId: string | null;
  onSelectFolder: (id: string) => void;
  onJumpUnread: (id: string) => void;
  onAddAccount: () => void;
  /** Mail-center groups, rendered after the local accounts. */
  centerGroups?: React.ReactNode;
  /** What the folder tree of one account shows under its folders (the assistant sections). */
  sections?: { accountId: string; node: React.ReactNode };
};

export function Sidebar(p: SidebarProps) {
  const { t } = useLocale();
  return (
    <aside className="sidebar">
      {p.platform === "mac" && <Brand />}
      <div className="sidebar__scroll">
        {p.accounts.map((a) => {
          const folders = p.folders.filter((f) => f.accountId === a.id);
          const name = a.displayName || a.email;
          const state = p.syncStates[a.id] ?? "syncing";
          return (
            <AccountGroup key={a.id} name={name} email={a.email} disabled={!!a.disabled}>
              {a.disabled ? (
                <div className="account-group__status">{t("common.disabled")}</div>
              ) : folders.length > 0 ? (
                <>
                  <FolderTree folders={folders} selectedId={p.selectedFolderId} onSelect={p.onSelectFolder} onJump={p.onJumpUnread} />
                  {p.sections?.accountId === a.id && p.sections.node}
                </>
              ) : (
                <div className="account-group__status">
                  {state === "idle" ? t("mail.noFolders") : state === "error" || state === "offline" ? t("mail.firstSyncError") : t("mail.firstSyncInProgress")}
                </div>
              )}
            </AccountGroup>
          );
        })}
        {p.centerGroups}
      </div>
      <div className="sidebar__footer">
        <Button className="sidebar__add" onClick={p.onAddAccount}>
          <Plus {...icon} /> {t("account.add.sidebarBtn")}
        </Button>
      </div>
    </aside>
  );
}
