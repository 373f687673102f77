// Folder ordering and naming for the sidebar.
import { textSeparator } from "../i18n/translate";
import type { Locale } from "../i18n/types";
import type { FolderRecord } from "./types";

type T = (key: string, values?: Record<string, unknown>) => string;

const TREE_RANK: Record<string, number> = { inbox: 0, sent: 2, drafts: 3, trash: 4, junk: 5, archive: 6 };
const ROLES = new Set(["inbox", "sent", "drafts", "trash", "junk", "archive"]);

/** Rank in the folder tree: the six roles first, then folders without a role, then unknown roles. */
export function treeRank(role: string | null | undefined): number {
  if (role === null || role === undefined || role === "") return 98;
  return TREE_RANK[role] ?? 99;
}

/** The folders of one account in tree order: by role rank, then by name. */
export function sortFolderTree(folders: readonly FolderRecord[]): FolderRecord[] {
  return [...folders].sort((a, b) => {
    const r = treeRank(a.specialUse) - treeRank(b.specialUse);
    if (r !== 0) return r;
    return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  });
}

/** The shown name: the dictionary name for the six roles, else the server's name. */
export function folderName(t: T, folder: Pick<FolderRecord, "name" | "specialUse"> | undefined | null): string {
  if (!folder) return t("mail.folder");
  if (folder.specialUse && ROLES.has(folder.specialUse)) return t(`mail.${folder.specialUse}`);
  return folder.name;
}

/** The folder a selection lands on: the inbox, else the first folder. */
export function defaultFolder(folders: readonly FolderRecord[]): FolderRecord | undefined {
  return folders.find((f) => f.specialUse === "inbox") ?? folders[0];
}

/** Accessible label of a folder entry: counts when the total is known, else the name. */
export function folderLabel(t: T, folder: FolderRecord, locale: Locale): string {
  const name = folderName(t, folder);
  if (typeof folder.totalCount !== "number" || folder.totalCount < 0) return name;
  const counts = t("mail.unreadTotal", { n: folder.unreadCount, total: folder.totalCount });
  return `${name} · ${t("mail.folderCounts")}${textSeparator(locale)}${counts}`;
}
