// The main window: title bar, sidebar, list pane, reader pane and status bar, with the dialogs
// placed after the body. The workspace state lives in one store created per window.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import "./workspace/workspace.css";
import { invokeCommand, isInShell, listenEvent, openExternalUrl } from "./ipc/client";
import { useGmailAiConsent, useMailEvents } from "./ipc/hooks";
import { useUiStore } from "./store";
import { useLocale, translateError } from "./i18n";
import { EmptyState, Skeleton, useToast } from "./components";
import { ControlSheet } from "./components/ControlSheet";
import { applyTheme, watchSystemTheme } from "./theme/theme";
import { updateController } from "./updates/controller";
import { createWorkspace, type Workspace, type WorkspaceEnv } from "./workspace/store";
import { Onboarding, MoreMenu, StatusBar, TitleBar, detectPlatform, type Platform } from "./workspace/Chrome";
import { Sidebar } from "./workspace/Sidebar";
import { ListPane } from "./workspace/ListPane";
import { SearchBox, SearchResults } from "./workspace/Search";
import { ReaderPane } from "./workspace/ReaderPane";
import {
  LocalComposerDialog,
  chooseAccount,
  forwardSeed,
  keyComposeState,
  replySeed,
  resolveComposeState,
  type ComposeSeed,
  type QuotedMessage,
} from "./composer";
import { AddAccountDialog, EditAccountDialog, ManageAccountsDialog, NetworkSettingsDialog } from "./accounts";
import { folderName } from "./workspace/folders";
import { applyFilter, statusCounts, titleUnread, stepSelection } from "./workspace/list";
import { routeGlobalKey, routeListKey } from "./workspace/keyboard";
import { assistantEligible, assistantMailboxes, currentAssistantMailbox } from "./workspace/accounts";
import { AboutDialog } from "./dialogs/AboutDialog";
import { ShortcutsHelp } from "./dialogs/ShortcutsHelp";
import { UpdateNotice } from "./dialogs/UpdatePanel";
import { AssistantPanel } from "./assistant/AssistantPanel";
import { AiSettingsDialog } from "./assistant/AiSettingsDialog";
import { SLOTS, type SlotName } from "./assistant/settingsModel";
import { AccountButton } from "./assistant/AccountSignIn";
import { ComposerAssistBar } from "./assistant/ComposerAssistBar";
import { ContactProfile } from "./assistant/ContactProfile";
import { AssistantSections } from "./workspace/sections/AssistantSections";
import { removedByCleanup } from "./workspace/sections/model";
import type { AboutRecord, AccountConfig, Density, MessageEnvelope } from "./workspace/types";
import type { SyncStatePayload } from "./ipc/mailEvents";
import type { Theme } from "./theme/theme";
import { useMailCenter, type MailCenter } from "./center/useMailCenter";
import { CenterSidebar } from "./center/CenterSidebar";
import { CenterWorkspace } from "./center/CenterWorkspace";
import { CENTER_AUTH_MARK } from "./accounts/types";

/** Applies the theme choice whenever it changes, and again on system changes while it is "system". */
function useThemeChoice() {
  const theme = useUiStore((s) => s.theme);
  // Before the first paint, so a dark choice never flashes light.
  useLayoutEffect(() => {
    applyTheme(theme);
    if (theme !== "system") return;
    return watchSystemTheme(() => applyTheme("system"));
  }, [theme]);
  return theme;
}

function anyDialogOpen(): boolean {
  return !!document.querySelector('[aria-modal="true"], [role="menu"]');
}

export default function App() {
  useThemeChoice();
  if (window.__VYR_IPC__?.automation && window.location.hash === "#controls") return <ControlSheet />;
  return <MailWindow />;
}

function useWorkspace(): Workspace {
  const { t, locale } = useLocale();
  const toast = useToast();
  const env = useRef<WorkspaceEnv>(null as unknown as WorkspaceEnv);
  env.current = {
    invoke: invokeCommand,
    t,
    errorText: (e) => translateError(e, locale),
    toast: (message, duration) => toast.show({ message, duration }),
  };
  const [ws] = useState(() =>
    createWorkspace({
      invoke: (name, args) => env.current.invoke(name, args),
      t: (k, v) => env.current.t(k, v),
      errorText: (e) => env.current.errorText(e),
      toast: (m, d) => env.current.toast(m, d),
    }),
  );
  useEffect(() => {
    ws.open();
    return () => ws.close();
  }, [ws]);
  return ws;
}

function MailWindow() {
  const { t, locale, setLocale } = useLocale();
  const toast = useToast();
  const theme = useUiStore((s) => s.theme);
  const setTheme = useUiStore((s) => s.setTheme);
  const ws = useWorkspace();
  const s = useStore(ws.store);
  const consent = useGmailAiConsent();
  const platform = useMemo(() => detectPlatform(isInShell()), []);
  const searchInput = useRef<HTMLInputElement>(null);
  const [semanticOn, setSemanticOn] = useState(false);
  const mc = useMailCenter();
  const mcRef = useRef(mc);
  mcRef.current = mc;
  // Whether this build runs with its assistant (undefined until the native side answered). Until it
  // answered yes, nothing offers an operation that needs the assistant: the folder tree shows no
  // assistant sections, the readers no thread summary or translation, the composer no assistant bar
  // and the contact profile no extraction; once it answered no, the panel says the assistant is not there.
  const [aiAvailable, setAiAvailable] = useState<boolean | undefined>(undefined);
  // A message opened from an assistant section may lie outside the loaded list: its envelope is kept here.
  const [sectionEnvelope, setSectionEnvelope] = useState<MessageEnvelope | null>(null);
  useEffect(() => {
    let alive = true;
    void invokeCommand<boolean>("ai_available").then((r) => alive && setAiAvailable(r.ok && r.data === true));
    return () => {
      alive = false;
    };
  }, []);

  // The assistant settings, on a model slot's tab when one is named. A button may hand over its click
  // event: anything but a slot name opens the default tab.
  const openAiSettings = (tab?: SlotName) => ws.setDialogs({ aiSettings: typeof tab === "string" && SLOTS.includes(tab) ? tab : true });

  useLayoutEffect(() => {
    document.documentElement.dataset.platform = platform;
  }, [platform]);

  // Mount: events, semantic index state, start-up load. (The update notice starts the updater.)
  useMailEvents(s.accounts, ws.loadFolders, {
    onStateChanged: (p: SyncStatePayload) => ws.onSyncState(p),
    onSettled: () => ws.onSettled(),
    onArrival: (id: string) => ws.onArrival(id),
  });
  useEffect(() => {
    const off = listenEvent<{ fetched?: number; total?: number }>("mail://sync-progress", (p) => ws.onProgress(p));
    void ws.readSemanticStatus();
    void ws.startupLoad();
    return off;
  }, [ws]);

  // With no local account at all, the first enabled mail-center mailbox's inbox is shown.
  const firstCenterId = mc.accounts.find((a) => !a.disabled)?.id;
  useEffect(() => {
    if (!s.started || s.loading || s.accounts.length > 0 || mc.selection || !firstCenterId) return;
    mcRef.current.select({ accountId: firstCenterId, view: "inbox" });
  }, [s.started, s.loading, s.accounts.length, mc.selection, firstCenterId]);

  const folder = s.folders.find((f) => f.id === s.selectedFolderId);
  const shownFolderList = useMemo(() => applyFilter(s.messages, s.filter), [s.messages, s.filter]);
  const inSearch = s.search !== null || s.searchLoading;
  const shownList: readonly MessageEnvelope[] = inSearch ? (s.search?.results.hits ?? []).map((h) => h.envelope) : shownFolderList;
  const openMessage =
    s.selectedId === null
      ? undefined
      : s.messages.find((m) => m.id === s.selectedId) ??
        s.search?.results.hits.find((h) => h.envelope.id === s.selectedId)?.envelope ??
        (sectionEnvelope?.id === s.selectedId ? sectionEnvelope : undefined);
  const hasAccounts = s.accounts.length > 0 || mc.accounts.length > 0;
  const eligible = useMemo(() => assistantEligible(s.accounts, consent), [s.accounts, consent]);

  const selectMessage = useCallback((id: string) => void ws.openMessage(id), [ws]);
  const openFromSection = useCallback(
    (e: MessageEnvelope) => {
      setSectionEnvelope(e);
      void ws.openMessage(e.id);
    },
    [ws],
  );
  const openProfile = useCallback((addr: string) => ws.setDialogs({ profile: addr }), [ws]);
  // The assistant panel's mailboxes and the one it starts with: the open message's account, else the folder's.
  const panelMailboxes = useMemo(() => assistantMailboxes(eligible, mc.accounts), [eligible, mc.accounts]);
  const panelAccountId = currentAssistantMailbox({
    openMessageAccount: mc.selection ? undefined : openMessage?.accountId,
    folderAccount: mc.selection ? `center:${mc.selection.accountId}` : folder?.accountId,
    mailboxes: panelMailboxes,
  });
  const panelAccount = s.accounts.find((a) => a.id === panelAccountId) ?? panelMailboxes.find((m) => m.id === panelAccountId);

  const openAssistant = useCallback(() => {
    const st = ws.store.getState();
    // A mail-center mailbox that is enabled and not blocked is enough for the panel.
    if (!st.accounts.some((a) => !a.disabled) && !mc.accounts.some((a) => !a.disabled && !a.blocked)) {
      toast.show({ message: t("account.manage.needAccount") });
      ws.setDialogs({ addAccount: { center: false } });
      return;
    }
    const msg = st.selectedId ? st.messages.find((m) => m.id === st.selectedId) : undefined;
    const accountId = msg?.accountId ?? st.folders.find((f) => f.id === st.selectedFolderId)?.accountId;
    const account = mc.selection ? undefined : st.accounts.find((a) => a.id === accountId);
    if (account && account.authMethod === "gmailAppPassword" && !eligible.some((a) => a.id === account.id)) {
      ws.setDialogs({ aiSettings: true });
      return;
    }
    ws.setDialogs({ assistant: true });
  }, [ws, toast, t, eligible, mc.accounts, mc.selection]);

  const openAbout = useCallback(async () => {
    const r = await invokeCommand<AboutRecord>("app_about");
    if (r.ok) ws.setDialogs({ about: r.data ?? {} });
  }, [ws]);

  // Composer entry points: the compose button and menu, the reader's actions and the keys r, a, f.
  const needAccount = useCallback(() => {
    toast.show({ message: t("account.manage.needAccount") });
    ws.setDialogs({ addAccount: { center: false } });
  }, [ws, toast, t]);

  const openCompose = useCallback(
    async (seed: ComposeSeed) => {
      const st = ws.store.getState();
      const folderAccount = st.folders.find((f) => f.id === st.selectedFolderId)?.accountId;
      const accountId = chooseAccount(seed, st.accounts.map((a) => ({ id: a.id, enabled: !a.disabled })), folderAccount);
      if (!accountId) {
        needAccount();
        return;
      }
      ws.setComposer(await resolveComposeState(seed, accountId));
    },
    [ws, needAccount],
  );

  const quoted = useCallback((): QuotedMessage | undefined => {
    const st = ws.store.getState();
    const m = keyState.current.openMessage;
    if (!m) return undefined;
    // The plain text of the loaded body; a message with html only quotes nothing.
    const text = st.body && st.body.html && !st.body.text ? "" : (st.body?.text ?? "");
    return { id: m.id, accountId: m.accountId, subject: m.subject, fromName: m.fromName, fromAddr: m.fromAddr, text };
  }, [ws]);

  const openReply = useCallback(
    async (all: boolean) => {
      const q = quoted();
      if (!q) return;
      const r = await replySeed(q, all, locale);
      if (!r.ok) {
        toast.show({ message: translateError(r.error, locale) });
        return;
      }
      await openCompose(r.seed);
    },
    [quoted, openCompose, locale, toast],
  );

  const keyCompose = useCallback(
    (k: "r" | "a" | "f") => {
      const st = ws.store.getState();
      const m = keyState.current.openMessage;
      if (!m) return;
      const accountId = st.folders.find((f) => f.id === st.selectedFolderId)?.accountId ?? st.accounts[0]?.id;
      if (!accountId) {
        needAccount();
        return;
      }
      ws.setComposer(keyComposeState(k, accountId, { id: m.id, subject: m.subject, fromAddr: m.fromAddr }));
    },
    [ws, needAccount],
  );

  const onMenu = useCallback(
    async (id: string) => {
      if (id.startsWith("theme-")) setTheme(id.slice(6) as Theme);
      else if (id.startsWith("density-")) ws.setDensity(id.slice(8) as Density);
      else if (id.startsWith("lang-")) setLocale(id === "lang-en-US" ? "en-US" : "zh-CN");
      else if (id === "compose") {
        if (mcRef.current.selection) mcRef.current.compose();
        else void openCompose({});
      }
      else if (id === "accounts") ws.setDialogs({ manageAccounts: true });
      else if (id === "network-settings") ws.setDialogs({ network: true });
      else if (id === "help") ws.setDialogs({ shortcuts: true });
      else if (id === "ai-assistant") openAssistant();
      else if (id === "ai-settings") ws.setDialogs({ aiSettings: true });
      else if (id === "ping") {
        const r = await invokeCommand("ping");
        toast.show({
          message: r.ok ? t("settings.diagOk", { data: typeof r.data === "string" ? r.data : JSON.stringify(r.data) }) : t("settings.diagFail", { msg: translateError(r.error, locale) }),
        });
      } else if (id === "updates") {
        void openAbout();
        void updateController.refresh();
      } else if (id === "about") void openAbout();
    },
    [ws, setTheme, setLocale, openAssistant, openAbout, openCompose, toast, t, locale],
  );

  const keyComposeRef = useRef(keyCompose);
  keyComposeRef.current = keyCompose;

  // Keyboard: global keys always; list keys outside text entry and dialogs.
  const keyState = useRef({ shownList, openMessage, s, openCompose });
  keyState.current = { shownList, openMessage, s, openCompose };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { shownList: list, s: st } = keyState.current;
      const g = routeGlobalKey(e);
      if (g === "escape") {
        if (!anyDialogOpen() && (st.search !== null || st.searchLoading)) ws.leaveSearch();
        return;
      }
      if (g === "focusSearch" || g === "selectSearch") {
        e.preventDefault();
        searchInput.current?.focus();
        if (g === "selectSearch") searchInput.current?.select();
        return;
      }
      if (g === "profile") {
        e.preventDefault();
        ws.setDialogs({ profile: keyState.current.openMessage?.fromAddr ?? "" });
        return;
      }
      const selected = st.selectedId !== null && list.some((m) => m.id === st.selectedId);
      const action = routeListKey(e, { dialogOpen: anyDialogOpen(), hasSelection: selected });
      if (!action) return;
      // A mail-center view handles its own list keys; only composing is the window's.
      if (mcRef.current.selection) {
        if (action === "compose") {
          e.preventDefault();
          mcRef.current.compose();
        }
        return;
      }
      // Enter keeps its meaning on buttons and links; only in the list is it swallowed.
      if (action === "enter" && (e.target as Element | null)?.closest?.("button, a, summary, [role^=menuitem]")) return;
      e.preventDefault();
      const ids = list.map((m) => m.id);
      switch (action) {
        case "next":
        case "prev": {
          const next = stepSelection(ids, selected ? st.selectedId : null, action === "next" ? 1 : -1);
          if (next !== null && next !== st.selectedId) void ws.openMessage(next);
          break;
        }
        case "help":
          ws.setDialogs({ shortcuts: true });
          break;
        case "star":
          if (st.selectedId) void ws.toggleStar(st.selectedId);
          break;
        case "trash":
          if (st.selectedId) void ws.trashMessage(st.selectedId);
          break;
        case "reply":
          keyComposeRef.current("r");
          break;
        case "replyAll":
          keyComposeRef.current("a");
          break;
        case "forward":
          keyComposeRef.current("f");
          break;
        case "enter":
          if (st.selectedId) void ws.openMessage(st.selectedId);
          break;
        case "compose":
          void keyState.current.openCompose({});
          break;
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [ws]);

  const searchBox = (
    <SearchBox
      ref={searchInput}
      platform={platform}
      text={s.searchText}
      onText={ws.setSearchText}
      onSubmit={(text) => (mc.selection ? mc.setQuery(text.trim()) : void ws.runSearch(text, semanticOn && s.semanticReady))}
      semantic={semanticOn}
      onSemantic={setSemanticOn}
      semanticReady={s.semanticReady}
      loading={s.searchLoading}
    />
  );

  if (s.started && !hasAccounts) {
    return (
      <div className="app">
        <TitleBar
          platform={platform}
          search={searchBox}
          assistantOpen={s.dialogs.assistant}
          onCompose={() => (mc.selection ? mc.compose() : void openCompose({}))}
          onHelp={() => ws.setDialogs({ shortcuts: true })}
          onAssistant={openAssistant}
          menu={<MoreMenu theme={theme} density={s.density} onSelect={(id) => void onMenu(id)} />}
          accountButton={<AccountButton />}
        />
        <Onboarding onAdd={() => ws.setDialogs({ addAccount: { center: false } })} />
        <Overlays ws={ws} eligible={eligible} platform={platform} mc={mc} aiAvailable={aiAvailable} />
      </div>
    );
  }

  const centerAccount = mc.selection ? mc.accounts.find((a) => a.id === mc.selection!.accountId) : undefined;
  const centerTotal = mc.selection ? mc.totals[`${mc.selection.accountId}:${mc.selection.view}`] : undefined;
  const centerUnread = mc.selection ? Math.max(0, mc.counts[mc.selection.accountId]?.[mc.selection.view] ?? 0) : 0;
  const listTitle = folder ? folderName(t, folder) : t("mail.folder");
  const unread = titleUnread(folder, s.messages);
  const counts = statusCounts(folder, s.messages, shownFolderList.length);
  const returnFolder = s.search ? s.folders.find((f) => f.id === s.search!.returnFolderId) : undefined;
  // The assistant sections: under the selected folder's account, for a mailbox the assistant may read.
  const sectionsFolder = !mc.selection && aiAvailable && folder && eligible.some((a) => a.id === folder.accountId) ? folder : undefined;

  return (
    <div className="app">
      <TitleBar
        platform={platform}
        search={searchBox}
        assistantOpen={s.dialogs.assistant}
        onCompose={() => (mc.selection ? mc.compose() : void openCompose({}))}
        onHelp={() => ws.setDialogs({ shortcuts: true })}
        onAssistant={openAssistant}
        menu={<MoreMenu theme={theme} density={s.density} onSelect={(id) => void onMenu(id)} />}
        accountButton={<AccountButton />}
      />
      <main className={s.dialogs.assistant ? "workspace workspace--assistant" : "workspace"}>
        <Sidebar
          platform={platform}
          accounts={s.accounts}
          folders={s.folders}
          syncStates={s.syncStates}
          selectedFolderId={mc.selection ? null : s.selectedFolderId}
          onSelectFolder={(id) => {
            mc.select(null);
            void ws.selectFolder(id);
          }}
          onJumpUnread={(id) => {
            mc.select(null);
            void ws.jumpToUnread(id);
          }}
          onAddAccount={() => ws.setDialogs({ addAccount: { center: false } })}
          centerGroups={
            <CenterSidebar accounts={mc.accounts} counts={mc.counts} totals={mc.totals} selection={mc.selection} onSelect={mc.select} />
          }
          sections={
            sectionsFolder && {
              accountId: sectionsFolder.accountId,
              node: (
                <AssistantSections
                  folder={sectionsFolder}
                  accountFolders={s.folders.filter((f) => f.accountId === sectionsFolder.accountId)}
                  messages={s.messages}
                  selectedId={s.selectedId}
                  onOpenMessage={openFromSection}
                  onOpenProfile={openProfile}
                  onCompose={(seed) => void openCompose(seed)}
                  onMailChange={ws.onMailChange}
                  onFolderChanged={(cleaned, left) => {
                    // An open message of a cleaned sender in this folder went with the clean-up,
                    // unless it is one of the protected messages its sender kept: the store, which
                    // no longer answers for a removed message, tells.
                    const open = keyState.current.openMessage;
                    const fate = removedByCleanup(open, sectionsFolder.id, cleaned);
                    if (fate === "removed") ws.closeMessage();
                    else if (fate === "unknown" && open)
                      void invokeCommand<MessageEnvelope[]>("ai_search_envelopes", { ids: [open.id] }).then((r) => {
                        const gone = r.ok && Array.isArray(r.data) && !r.data.some((e) => e?.id === open.id);
                        if (gone && keyState.current.s.selectedId === open.id) ws.closeMessage();
                      });
                    // The messages known to have gone leave every list at once; the reload brings the rest.
                    if (left.length > 0) ws.messagesLeft(new Set(left));
                    void ws.reloadFolder();
                    void ws.loadFolders(sectionsFolder.accountId, false);
                  }}
                  // The sections' only way to the settings is the missing summary model's notice.
                  onOpenAiSettings={() => openAiSettings("summarizer")}
                />
              ),
            }
          }
        />
        {centerAccount && mc.selection ? (
          <CenterWorkspace
            key={`${centerAccount.id}|${centerAccount.connectionId}|${mc.selection.view}`}
            account={centerAccount}
            view={mc.selection.view}
            query={mc.query}
            composeSignal={mc.composeSignal}
            refreshSignal={mc.refreshSignal}
            unreadCount={Math.max(0, mc.counts[centerAccount.id]?.[mc.selection.view] ?? 0)}
            density={s.density}
            onChanged={mc.refresh}
            onReportTotal={mc.reportTotal}
            onAccessLost={() => void mc.reloadAccounts()}
            onReconnect={() => ws.setDialogs({ addAccount: { center: true } })}
            onHelp={() => ws.setDialogs({ shortcuts: true })}
            assistantAvailable={aiAvailable === true}
          />
        ) : (
        <>
        <section className="list-col" aria-label={t("mail.listAria")}>
          <header className="list-head">
            <h2 className="list-head__title" title={listTitle}>
              {listTitle}
            </h2>
            <span className="list-head__count">{s.syncProgress ?? (unread > 0 ? t("mail.unread", { n: unread }) : "")}</span>
          </header>
          {s.loading ? (
            <div className="list-skeleton">
              <Skeleton lines={6} height={72} />
            </div>
          ) : inSearch ? (
            <SearchResults
              results={s.search?.results ?? null}
              loading={s.searchLoading}
              returnFolderName={returnFolder ? folderName(t, returnFolder) : null}
              onBack={ws.leaveSearch}
              selectedId={s.selectedId}
              onSelect={selectMessage}
              density={s.density}
              folders={s.folders}
            />
          ) : (
            <ListPane
              folder={folder ?? null}
              messages={s.messages}
              filter={s.filter}
              onFilterChange={(f) => void ws.setFilter(f)}
              filterLoading={s.filterLoading}
              loading={s.folderLoading}
              loadError={s.listError}
              onRetry={() => {
                // A failed filtered read is read again with its filter; a failed first page as a new choice of the folder.
                if (s.filter === "unread") void ws.reloadFolder();
                else if (s.selectedFolderId !== null) void ws.selectFolder(s.selectedFolderId);
              }}
              flagsSupported
              ops={folder?.specialUse === "trash" ? { restore: (ids) => invokeCommand<number>("mail_move", { messageIds: ids, destination: "inbox" }) } : undefined}
              selectedId={s.selectedId}
              onSelect={selectMessage}
              focusTargetId={s.focusTargetId}
              density={s.density}
              onSync={() => void ws.syncAll()}
              onRowsFlagged={(ids, flags) => ws.patchFlags(new Set(ids), flags)}
              onRowsLeft={(ids) => ws.messagesLeft(new Set(ids))}
              reloadFolder={ws.reloadFolder}
              reloadAccountFolders={() => folder && void ws.loadFolders(folder.accountId, false)}
            />
          )}
        </section>
        <section className="reader-col">
          {openMessage ? (
            s.bodyLoading ? (
              <div className="reader-skeleton">
                <Skeleton lines={8} height={24} />
              </div>
            ) : (
              <ReaderPane
                message={openMessage}
                body={s.body}
                phish={s.phish}
                aiAllowed={aiAvailable === true && eligible.some((a) => a.id === openMessage.accountId)}
                onAllowRemote={() => void ws.allowRemote()}
                onSaveAttachment={(name) => void ws.saveAttachment(name)}
                onReply={() => void openReply(false)}
                onReplyAll={() => void openReply(true)}
                onForward={() => {
                  const q = quoted();
                  if (q) void openCompose(forwardSeed(q, locale));
                }}
                onDelete={() => void ws.trashMessage(openMessage.id)}
                onStar={() => void ws.toggleStar(openMessage.id)}
                onCompose={(seed) => void openCompose({ to: seed.to, subject: seed.subject, body: seed.body, originMessageId: seed.originMessageId })}
                onOpenAiSettings={openAiSettings}
                onOpenSender={() => openProfile(openMessage.fromAddr)}
                onOpenLink={(url) =>
                  void openExternalUrl(url).then((err) => {
                    if (err !== undefined) toast.show({ message: t("reader.linkOpenFailed", { msg: err }) });
                  })
                }
              />
            )
          ) : (
            <EmptyState size="lg" title={t("mail.selectPrompt")} description={t("mail.selectHint")} />
          )}
        </section>
        </>
        )}
        <AssistantPanel
          open={s.dialogs.assistant}
          available={aiAvailable}
          mailboxes={panelMailboxes}
          currentMailboxId={panelAccount?.id}
          currentEmail={panelAccount?.email}
          onClose={() => ws.setDialogs({ assistant: false })}
          onOpenSettings={openAiSettings}
        />
      </main>
      <StatusBar
        syncing={s.syncing}
        archivePending={s.archivePending}
        onSync={() => (mc.selection ? mc.refresh() : void ws.syncAll())}
        counts={
          mc.selection ? (
            <>{t("mail.unreadTotal", { n: centerUnread, total: centerTotal !== undefined && centerTotal >= 0 ? centerTotal : 0 })}</>
          ) : (
          <>
            {t("mail.unreadTotal", { n: counts.unread, total: counts.total })}
            {/* A folder whose messages could not be read has loaded nothing to count. */}
            {counts.loaded !== undefined && !s.listError ? ` · ${t("mail.loadedCount", { n: counts.loaded })}` : ""}
          </>
          )
        }
      />
      <Overlays ws={ws} eligible={eligible} platform={platform} mc={mc} aiAvailable={aiAvailable} />
    </div>
  );
}

/** Dialogs and overlays rendered after the body. */
function Overlays({
  ws,
  eligible,
  platform,
  mc,
  aiAvailable,
}: {
  ws: Workspace;
  eligible: readonly AccountConfig[];
  platform: Platform;
  mc: MailCenter;
  /** Whether this build runs with its assistant; undefined until the native side answered. */
  aiAvailable: boolean | undefined;
}) {
  const dialogs = useStore(ws.store, (s) => s.dialogs);
  const accounts = useStore(ws.store, (s) => s.accounts);
  const composer = useStore(ws.store, (s) => s.composer);
  const reload = () => void ws.startupLoad();
  const centerRows = mc.accounts.map((c) => ({
    id: c.id,
    email: c.email,
    displayName: c.displayName ?? "",
    disabled: c.disabled === true,
    authMethod: CENTER_AUTH_MARK as never,
    colorIndex: 0,
  }));
  const editing =
    dialogs.editAccount === null ? null : (accounts.find((a) => a.id === dialogs.editAccount) ?? centerRows.find((a) => a.id === dialogs.editAccount));
  const centerChanged = () => void mc.reloadAccounts();
  return (
    <>
      <AddAccountDialog
        open={dialogs.addAccount !== null}
        accounts={accounts as never}
        onClose={() => ws.setDialogs({ addAccount: null })}
        onAdded={(a) => void ws.accountAdded(a as AccountConfig)}
        onOAuthSignedIn={(a, sendingReady) => void ws.oauthSignedIn(a as AccountConfig, sendingReady)}
        onChanged={reload}
        center={dialogs.addAccount?.center === true}
        onCenterAdded={(id) =>
          void mc.reloadAccounts().then((list) => {
            const chosen = list.find((a) => a.id === id) ?? list.find((a) => !a.disabled && !a.blocked);
            if (chosen) mc.select({ accountId: chosen.id, view: "inbox" });
          })
        }
      />
      <NetworkSettingsDialog open={dialogs.network} onClose={() => ws.setDialogs({ network: false })} />
      <UpdateNotice suppressed={dialogs.about !== null} />
      <AboutDialog about={dialogs.about} onClose={() => ws.setDialogs({ about: null })} />
      <ShortcutsHelp open={dialogs.shortcuts} platform={platform} onClose={() => ws.setDialogs({ shortcuts: false })} />
      <AiSettingsDialog
        open={dialogs.aiSettings !== false}
        initialTab={typeof dialogs.aiSettings === "string" ? dialogs.aiSettings : undefined}
        onClose={() => ws.setDialogs({ aiSettings: false })}
      />
      <ContactProfile addr={dialogs.profile} assistant={aiAvailable} onClose={() => ws.setDialogs({ profile: null })} />
      {composer && (
        <LocalComposerDialog
          key={composer.draftId}
          state={composer}
          accounts={accounts.filter((a) => !a.disabled).map((a) => ({ id: a.id, email: a.email, enabled: true }))}
          isAiEligible={(id) => eligible.some((a) => a.id === id)}
          onAccountChange={(accountId) => ws.setComposer({ ...composer, accountId })}
          onClose={() => ws.setComposer(null)}
          renderAssistantBar={aiAvailable === true ? (ctx) => <ComposerAssistBar {...ctx} /> : undefined}
          onArchivePendingChanged={() => void ws.refreshArchiveCount()}
        />
      )}
      <EditAccountDialog
        open={dialogs.editAccount !== null}
        account={editing as never}
        onClose={() => ws.setDialogs({ editAccount: null })}
        onChanged={() => (editing?.authMethod === (CENTER_AUTH_MARK as never) ? centerChanged() : reload())}
      />
      <ManageAccountsDialog
        open={dialogs.manageAccounts}
        accounts={accounts as never}
        onClose={() => ws.setDialogs({ manageAccounts: false })}
        onEdit={(id) => ws.setDialogs({ manageAccounts: false, editAccount: id })}
        onChanged={reload}
        centerAccounts={centerRows}
        onCenterChanged={centerChanged}
        onReconnect={() => ws.setDialogs({ manageAccounts: false, addAccount: { center: true } })}
      />
    </>
  );
}
