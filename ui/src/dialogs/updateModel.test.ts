import { describe, expect, it } from "vitest";
import { formatBytes, noticeWanted, updateView } from "./updateModel";
import { INITIAL_STATUS, type UpdateStatus } from "../updates/controller";

const st = (over: Partial<UpdateStatus>): UpdateStatus => ({ ...INITIAL_STATUS, currentVersion: "0.3.0", latestVersion: "0.4.0", ...over });

describe("update panel values", () => {
  it("a download that failed after 40 MB can resume; one that failed its integrity check starts over", () => {
    const failed = updateView(st({ stage: "failed", errorCode: "download_failed", receivedBytes: 40e6, totalBytes: 80e6 }));
    expect(failed).toMatchObject({ hasUpdate: true, canDownload: true, resumable: true, offersCheck: false, statusKey: "download_failed", percent: 50 });
    const integrity = updateView(st({ stage: "failed", errorCode: "integrity_failed", receivedBytes: 80e6, totalBytes: 80e6 }));
    expect(integrity).toMatchObject({ canDownload: true, resumable: false, statusKey: "integrity_failed" });
  });

  it("a passing failure offers a check, not a download", () => {
    const v = updateView(st({ stage: "failed", errorCode: "check_failed" }));
    expect(v).toMatchObject({ hasUpdate: false, canDownload: false, offersCheck: true, statusKey: "failed" });
  });

  it("store-managed builds show their status and neither check nor download", () => {
    const v = updateView(st({ stage: "available", installMode: "store" }));
    expect(v).toMatchObject({ storeManaged: true, offersCheck: false, statusKey: "storeManaged" });
  });

  it.each([
    [{ stage: "verifying", receivedBytes: 1, totalBytes: 100 }, 100],
    [{ stage: "downloading", receivedBytes: 999, totalBytes: 1000 }, 99],
    [{ stage: "downloading", receivedBytes: 5000, totalBytes: 0 }, 100],
    [{ stage: "downloading", receivedBytes: 0, totalBytes: 0 }, 0],
  ])("percent of %j is %d", (over, want) => {
    expect(updateView(st(over)).percent).toBe(want);
  });

  it.each([
    [{ stage: "installed", installMode: "manual" }, "manual"],
    [{ stage: "installed", installMode: "restart" }, "installed"],
    [{ stage: "ready" }, "ready"],
  ])("status key of %j", (over, want) => {
    expect(updateView(st(over)).statusKey).toBe(want);
  });

  it("the same version is no update; the notice hides a dismissed version and passing failures", () => {
    expect(updateView(st({ stage: "available", latestVersion: "0.3.0" })).hasUpdate).toBe(false);
    expect(noticeWanted(st({ stage: "available" }))).toBe(true);
    expect(noticeWanted(st({ stage: "available", dismissedVersion: "0.4.0" }))).toBe(false);
    expect(noticeWanted(st({ stage: "failed", errorCode: "invalid_metadata" }))).toBe(false);
    expect(noticeWanted(st({ stage: "failed", errorCode: "install_failed" }))).toBe(true);
  });
});

describe("byte amounts", () => {
  it.each([
    [1536000, "en-US", "1.5 MB"],
    [999, "en-US", "999 B"],
    [1000, "en-US", "1 KB"],
    [2_345_678_901, "en-US", "2.3 GB"],
    [0, "en-US", "0 B"],
  ])("%d in %s", (n, locale, want) => {
    expect(formatBytes(n, locale)).toBe(want);
  });
});
