// Values the update panel derives from the update controller's state.
import type { UpdateStatus } from "../updates/controller";

const TRANSFER = new Set(["downloading", "verifying"]);
const BUSY = new Set(["checking", "downloading", "verifying", "installing", "installed"]);
const WITH_UPDATE = new Set(["available", "downloading", "verifying", "ready", "installing", "installed", "cancelled"]);
const LASTING = new Set(["download_failed", "integrity_failed", "install_failed"]);
const OWN_FAILURE_TEXT = new Set([
  "invalid_metadata",
  "environment_mismatch",
  "update_auth_required",
  "download_failed",
  "integrity_failed",
  "install_failed",
  "update_not_available",
]);

export type UpdateView = {
  transferring: boolean;
  busy: boolean;
  hasUpdate: boolean;
  canDownload: boolean;
  storeManaged: boolean;
  offersCheck: boolean;
  resumable: boolean;
  percent: number;
  statusKey: string;
};

export function updateView(s: UpdateStatus): UpdateView {
  const transferring = TRANSFER.has(s.stage);
  const busy = BUSY.has(s.stage);
  const hasUpdate =
    s.latestVersion !== "" &&
    s.latestVersion !== s.currentVersion &&
    (WITH_UPDATE.has(s.stage) || (s.stage === "failed" && LASTING.has(s.errorCode)));
  const canDownload = hasUpdate && (s.stage === "available" || s.stage === "cancelled" || s.stage === "failed");
  const storeManaged = s.installMode === "store";
  const offersCheck = !storeManaged && !busy && !canDownload && s.stage !== "ready";
  const resumable = s.receivedBytes > 0 && (s.stage === "cancelled" || s.stage === "failed") && s.errorCode !== "integrity_failed";
  const percent =
    s.stage === "verifying" ? 100 : Math.min(100, Math.max(0, Math.floor((100 * s.receivedBytes) / Math.max(1, s.totalBytes))));
  let statusKey: string;
  if (storeManaged) statusKey = "storeManaged";
  else if (s.stage === "failed") statusKey = OWN_FAILURE_TEXT.has(s.errorCode) ? s.errorCode : "failed";
  else if (s.stage === "installed" && s.installMode === "manual") statusKey = "manual";
  else statusKey = s.stage;
  return { transferring, busy, hasUpdate, canDownload, storeManaged, offersCheck, resumable, percent, statusKey };
}

/** Whether the floating notice has something to show for the state. */
export function noticeWanted(s: UpdateStatus): boolean {
  if (!s.latestVersion || s.latestVersion === s.dismissedVersion) return false;
  return WITH_UPDATE.has(s.stage) || (s.stage === "failed" && LASTING.has(s.errorCode));
}

/** Byte amounts in decimal units, at most one fraction digit (none for bytes). */
export function formatBytes(bytes: number, locale: string): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  const units: Array<[number, string]> = [
    [1e9, "GB"],
    [1e6, "MB"],
    [1e3, "KB"],
  ];
  for (const [size, unit] of units) {
    if (n >= size) return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(n / size)} ${unit}`;
  }
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(n)} B`;
}
