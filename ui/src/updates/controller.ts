// The page's update controller: mirrors the native updater's status in an observable store, checks
// on a schedule and when the network returns, runs downloads and installation on request, and polls
// the status while a transfer or installation runs.
import { createStore, type StoreApi } from "zustand/vanilla";
import { invokeCommand, type CommandResponse } from "../ipc/client";

export type UpdateStatus = {
  stage: string;
  currentVersion: string;
  latestVersion: string;
  releaseNotes: string[];
  downloadUrl: string;
  receivedBytes: number;
  totalBytes: number;
  errorCode: string;
  channel: string;
  installMode: string;
  /** Page-only: the latest version whose notice the user dismissed. */
  dismissedVersion: string;
};

export const INITIAL_STATUS: Readonly<UpdateStatus> = Object.freeze({
  stage: "idle",
  currentVersion: "",
  latestVersion: "",
  releaseNotes: [],
  downloadUrl: "",
  receivedBytes: 0,
  totalBytes: 0,
  errorCode: "",
  channel: "",
  installMode: "restart",
  dismissedVersion: "",
});

export const BUSY_STAGES: ReadonlySet<string> = new Set(["downloading", "verifying", "installing"]);
export const SETTLED_STAGES: ReadonlySet<string> = new Set(["ready", "installed", "disabled"]);
export const LASTING_FAILURES: ReadonlySet<string> = new Set(["download_failed", "integrity_failed", "install_failed"]);

export const POLL_MS = 500;
export const FIRST_CHECK_MS = 5_000;
const MINUTE = 60_000;
const RETRY_DELAYS = [1 * MINUTE, 5 * MINUTE, 15 * MINUTE];

export type UpdateCommand = "update_check" | "update_status" | "update_download" | "update_install" | "update_cancel";
export type UpdateAction = "update_download" | "update_install" | "update_cancel";
export type Invoke = (command: UpdateCommand) => Promise<CommandResponse<unknown>>;

export type UpdateController = {
  store: StoreApi<UpdateStatus>;
  start(): void;
  stop(): void;
  refresh(): Promise<void>;
  action(command: UpdateAction): Promise<void>;
  sync(): Promise<void>;
  dismiss(): void;
};

const TEXT_FIELDS = ["stage", "currentVersion", "latestVersion", "downloadUrl", "errorCode", "channel", "installMode"] as const;
const COUNT_FIELDS = ["receivedBytes", "totalBytes"] as const;

/** The updater fields of a reply, each kept only when it has the right type. */
export function statusPatch(data: unknown): Partial<UpdateStatus> {
  if (data === null || typeof data !== "object") return {};
  const d = data as Record<string, unknown>;
  const patch: Partial<UpdateStatus> = {};
  for (const f of TEXT_FIELDS) if (typeof d[f] === "string") patch[f] = d[f] as string;
  for (const f of COUNT_FIELDS) {
    const v = d[f];
    if (typeof v === "number" && Number.isFinite(v) && v >= 0) patch[f] = v;
  }
  if (Array.isArray(d.releaseNotes)) patch.releaseNotes = d.releaseNotes.filter((n): n is string => typeof n === "string");
  return patch;
}

export function createUpdateController(
  invoke: Invoke = (c) => invokeCommand(c),
  events: Pick<EventTarget, "addEventListener" | "removeEventListener"> | undefined = typeof window === "undefined" ? undefined : window,
): UpdateController {
  const store = createStore<UpdateStatus>(() => ({ ...INITIAL_STATUS, releaseNotes: [] }));
  let busy = false;
  let reading = false;
  let lifecycle = 0;
  let stateNo = 0;
  let started = false;
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let firstTimer: ReturnType<typeof setTimeout> | null = null;
  let nextTimer: ReturnType<typeof setTimeout> | null = null;
  let passingFailures = 0;

  const get = () => store.getState();
  const merge = (data: unknown) => store.setState(statusPatch(data));
  const fail = (errorCode: unknown) => store.setState({ stage: "failed", errorCode: typeof errorCode === "string" ? errorCode : "" });

  async function sync(): Promise<void> {
    if (reading) return;
    reading = true;
    const at = stateNo;
    try {
      const r = await invoke("update_status");
      if (r.ok && stateNo === at) merge(r.data);
    } finally {
      reading = false;
    }
  }

  function ensurePolling() {
    if (pollTimer !== null) return;
    pollTimer = setInterval(() => {
      if (!BUSY_STAGES.has(get().stage)) return;
      sync().catch(() => console.warn("Update status polling failed; retrying."));
    }, POLL_MS);
  }

  function scheduleNext() {
    if (!started) return;
    if (nextTimer !== null) clearTimeout(nextTimer);
    nextTimer = null;
    const { stage, errorCode, channel } = get();
    if (stage === "failed" && !LASTING_FAILURES.has(errorCode)) passingFailures += 1;
    else passingFailures = 0;
    const delay =
      passingFailures > 0 ? RETRY_DELAYS[Math.min(passingFailures, RETRY_DELAYS.length) - 1] : channel === "dev" ? 15 * MINUTE : 60 * MINUTE;
    nextTimer = setTimeout(() => {
      nextTimer = null;
      void scheduledCheck();
    }, delay);
  }

  /** A check from a timer; when the check scheduled nothing (it was not allowed), the schedule goes on. */
  async function scheduledCheck() {
    await refresh();
    if (started && nextTimer === null) scheduleNext();
  }

  async function refresh(): Promise<void> {
    const { stage } = get();
    if (busy || BUSY_STAGES.has(stage) || SETTLED_STAGES.has(stage)) return;
    busy = true;
    const life = lifecycle;
    stateNo += 1;
    const { currentVersion, channel, dismissedVersion } = get();
    store.setState({ ...INITIAL_STATUS, releaseNotes: [], currentVersion, channel, dismissedVersion, stage: "checking" });
    try {
      const r = await invoke("update_check");
      if (life === lifecycle) {
        stateNo += 1;
        if (r.ok) merge(r.data);
        else fail(r.error?.code);
      }
    } catch {
      if (life === lifecycle) {
        stateNo += 1;
        fail("check_failed");
      }
    } finally {
      busy = false;
      if (life === lifecycle) scheduleNext();
    }
  }

  async function action(command: UpdateAction): Promise<void> {
    if (command === "update_cancel") {
      try {
        await invoke("update_cancel");
      } catch {
        console.warn("Update cancellation could not be sent.");
      }
      return;
    }
    if (command !== "update_download" && command !== "update_install") return;
    if (busy) return;
    busy = true;
    stateNo += 1;
    store.setState({ stage: command === "update_download" ? "downloading" : "installing", errorCode: "" });
    ensurePolling();
    try {
      const r = await invoke(command);
      stateNo += 1;
      if (r.ok) merge(r.data);
      else fail(r.error?.code);
    } catch {
      stateNo += 1;
      fail(command === "update_download" ? "download_failed" : "install_failed");
    } finally {
      busy = false;
    }
  }

  const onOnline = () => void refresh();

  function start() {
    if (started) return;
    started = true;
    sync().catch(() => console.warn("Update state unavailable; manual checks remain available."));
    ensurePolling();
    firstTimer = setTimeout(() => {
      firstTimer = null;
      void scheduledCheck();
    }, FIRST_CHECK_MS);
    events?.addEventListener("online", onOnline);
  }

  function stop() {
    started = false;
    lifecycle += 1;
    stateNo += 1;
    for (const t of [firstTimer, nextTimer]) if (t !== null) clearTimeout(t);
    if (pollTimer !== null) clearInterval(pollTimer);
    firstTimer = nextTimer = pollTimer = null;
    events?.removeEventListener("online", onOnline);
  }

  function dismiss() {
    store.setState({ dismissedVersion: get().latestVersion });
  }

  return { store, start, stop, refresh, action, sync, dismiss };
}

/** The one controller of this page load. */
export const updateController: UpdateController = createUpdateController();
