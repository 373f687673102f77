// The workspace's state, its initial value, what it needs from the page, and the context its
// operations share: the store, the counters that let a late reply be recognised as stale, and the one
// way a failed load is reported.
import { createStore, type StoreApi } from "zustand/vanilla";
import type { CommandError } from "../ipc/client";
import type { ComposeState } from "../composer";
import type { SlotName } from "../assistant/settingsModel";
import type { Invoke } from "./list";
import type {
  AboutRecord,
  AccountConfig,
  Density,
  FolderRecord,
  ListFilter,
  MessageBody,
  MessageEnvelope,
  PhishScore,
  SearchReply,
} from "./types";

export type Dialogs = {
  addAccount: null | { center: boolean };
  manageAccounts: boolean;
  editAccount: string | null;
  network: boolean;
  /** Open, or open on a model slot's tab. */
  aiSettings: boolean | SlotName;
  shortcuts: boolean;
  about: AboutRecord | null;
  assistant: boolean;
  profile: string | null;
};

export const NO_DIALOGS: Dialogs = {
  addAccount: null,
  manageAccounts: false,
  editAccount: null,
  network: false,
  aiSettings: false,
  shortcuts: false,
  about: null,
  assistant: false,
  profile: null,
};

export type SearchState = { results: SearchReply; returnFolderId: string | null };

export type WorkspaceState = {
  accounts: AccountConfig[];
  folders: FolderRecord[];
  selectedFolderId: string | null;
  messages: MessageEnvelope[];
  filter: ListFilter;
  filterLoading: boolean;
  /** A folder was chosen and its first page has not arrived yet. */
  folderLoading: boolean;
  /**
   * The chosen folder's first page, or the pages of its unread filter, could not be read: the list
   * says so and offers to read them again, instead of passing the folder off as empty.
   */
  listError: CommandError | null;
  selectedId: string | null;
  focusTargetId: string | null;
  body: MessageBody | null;
  bodyLoading: boolean;
  phish: PhishScore | null;
  syncStates: Record<string, string>;
  syncProgress: string | null;
  syncing: boolean;
  loading: boolean;
  /** The start-up load has finished at least once. */
  started: boolean;
  archivePending: number;
  search: SearchState | null;
  searchLoading: boolean;
  searchText: string;
  semanticReady: boolean;
  density: Density;
  dialogs: Dialogs;
  composer: ComposeState | null;
};

export type WorkspaceEnv = {
  invoke: Invoke;
  t: (key: string, values?: Record<string, unknown>) => string;
  errorText: (e: CommandError) => string;
  toast: (message: string, durationMs?: number) => void;
};

export const FAILURE_TOAST_MS = 6000;

/**
 * What the workspace learned about the messages in the store: `left` are ids that left their folder
 * (deleted, moved to Trash or back, cleaned up), gone from every list that shows them; with or
 * without ids, a list kept elsewhere reads the store again (after a sync, the store may hold other
 * mail than it listed).
 */
export type MailChange = { left: readonly string[] };
export type MailChangeListener = (change: MailChange) => void;

export function initialWorkspace(): WorkspaceState {
  return {
    accounts: [],
    folders: [],
    selectedFolderId: null,
    messages: [],
    filter: "all",
    filterLoading: false,
    folderLoading: false,
    listError: null,
    selectedId: null,
    focusTargetId: null,
    body: null,
    bodyLoading: false,
    phish: null,
    syncStates: {},
    syncProgress: null,
    syncing: false,
    loading: true,
    started: false,
    archivePending: 0,
    search: null,
    searchLoading: false,
    searchText: "",
    semanticReady: false,
    density: "comfortable",
    dialogs: NO_DIALOGS,
    composer: null,
  };
}

/** What a failed load was loading; each has its own text in the page's dictionaries. */
export type LoadKind = "accounts" | "folders" | "messages" | "unreadPage" | "body";

const LOAD_FAILED_TEXT: Record<LoadKind, string> = {
  accounts: "mail.accountsLoadFailed",
  folders: "mail.folderLoadFailed",
  messages: "mail.listLoadFailed",
  unreadPage: "mail.jumpUnreadFailed",
  body: "reader.bodyLoadFailed",
};

/**
 * Shared by the workspace's operations. Each counter is raised when a request of its kind starts;
 * a reply that finds it raised again since (or the window closed) is stale and dropped.
 */
export type WorkspaceContext = {
  store: StoreApi<WorkspaceState>;
  get: () => WorkspaceState;
  set: (patch: Partial<WorkspaceState>) => void;
  env: WorkspaceEnv;
  gen: { folders: Map<string, number>; open: number; nav: number; archive: number; search: number };
  /** The window is unmounted: replies are no longer applied. */
  closed: boolean;
  /**
   * The one report of a failed load (accounts, folders, a message list or page, a body): a toast
   * naming what failed and why. The shown folder's list reads are the exception: their failure stays
   * in the list (`listError`) until the folder is read again.
   */
  loadFailed: (kind: LoadKind, error: CommandError) => void;
  /** Who keeps lists of messages outside the workspace's own (the assistant sections) and hears their changes. */
  mailListeners: Set<MailChangeListener>;
};

export function createContext(env: WorkspaceEnv): WorkspaceContext {
  const store = createStore<WorkspaceState>(() => initialWorkspace());
  return {
    store,
    get: store.getState,
    set: (patch) => store.setState(patch),
    env,
    gen: { folders: new Map(), open: 0, nav: 0, archive: 0, search: 0 },
    closed: false,
    loadFailed: (kind, error) => env.toast(env.t(LOAD_FAILED_TEXT[kind], { msg: env.errorText(error) })),
    mailListeners: new Set(),
  };
}

/** Enabled accounts, in list order. */
export const enabledAccounts = (ctx: WorkspaceContext) => ctx.get().accounts.filter((a) => !a.disabled);

export const folderById = (ctx: WorkspaceContext, id: string | null) =>
  id === null ? undefined : ctx.get().folders.find((f) => f.id === id);
