// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createUpdateController, type Invoke, type UpdateCommand, type UpdateController } from "./controller";
import type { CommandResponse } from "../ipc/client";

const MIN = 60_000;

/** Stands in for the native updater: scripted replies per command, every call recorded. */
class FakeUpdater {
  calls: UpdateCommand[] = [];
  replies: Partial<Record<UpdateCommand, () => CommandResponse | Promise<CommandResponse>>> = {};
  invoke: Invoke = async (c) => {
    this.calls.push(c);
    const r = this.replies[c];
    return r ? r() : { ok: true, data: {} };
  };
  count(c: UpdateCommand) {
    return this.calls.filter((x) => x === c).length;
  }
}

const ok = (data: object): CommandResponse => ({ ok: true, data });
const err = (code: string): CommandResponse => ({ ok: false, error: { code, message: "x" } });

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

let fake: FakeUpdater;
let events: EventTarget;
let c: UpdateController;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeUpdater();
  events = new EventTarget();
  c = createUpdateController(fake.invoke, events);
});

afterEach(() => {
  c.stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Advances to the next scheduled check and returns how long it took. */
async function minutesToNextCheck(limit = 120): Promise<number> {
  const before = fake.count("update_check");
  for (let m = 1; m <= limit; m++) {
    await vi.advanceTimersByTimeAsync(MIN);
    if (fake.count("update_check") > before) return m;
  }
  return -1;
}

describe("check schedule", () => {
  it("retries a passing failure after 1, 5, 15, 15 minutes, and resets after success", async () => {
    fake.replies.update_check = () => err("network_error");
    c.start();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(fake.count("update_check")).toBe(1);
    expect(c.store.getState()).toMatchObject({ stage: "failed", errorCode: "network_error" });
    const gaps = [];
    for (let i = 0; i < 4; i++) gaps.push(await minutesToNextCheck());
    expect(gaps).toEqual([1, 5, 15, 15]);
    fake.replies.update_check = () => ok({ stage: "current", channel: "stable" });
    expect(await minutesToNextCheck()).toBe(15);
    expect(await minutesToNextCheck()).toBe(60);
  });

  it.each([
    ["stable", 60],
    ["dev", 15],
  ])("waits the normal interval after a lasting failure on channel %s", async (channel, minutes) => {
    fake.replies.update_status = () => ok({ channel });
    fake.replies.update_check = () => err("integrity_failed");
    c.start();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(c.store.getState().channel).toBe(channel);
    expect(await minutesToNextCheck()).toBe(minutes);
    expect(await minutesToNextCheck()).toBe(minutes);
  });

  it("keeps running with a settled stage without touching the state", async () => {
    fake.replies.update_status = () => ok({ stage: "ready", latestVersion: "2.0.0" });
    c.start();
    await vi.advanceTimersByTimeAsync(5_000 + 3 * 60 * MIN);
    expect(fake.count("update_check")).toBe(0);
    expect(c.store.getState()).toMatchObject({ stage: "ready", latestVersion: "2.0.0" });
    // Once the stage leaves the settled group, the running schedule checks again.
    c.store.setState({ stage: "idle" });
    expect(await minutesToNextCheck()).toBe(60);
  });
});

describe("refresh", () => {
  it("resets the state for the check but keeps the running version, channel and dismissal", async () => {
    c.store.setState({ currentVersion: "1.0", channel: "beta", latestVersion: "1.5", dismissedVersion: "1.5", errorCode: "x", receivedBytes: 9 });
    const d = deferred<CommandResponse>();
    fake.replies.update_check = () => d.promise;
    const p = c.refresh();
    expect(c.store.getState()).toMatchObject({ stage: "checking", currentVersion: "1.0", channel: "beta", latestVersion: "", errorCode: "", receivedBytes: 0, dismissedVersion: "1.5" });
    d.resolve(ok({ stage: "available", latestVersion: "2.0", releaseNotes: ["Faster", 7] }));
    await p;
    expect(c.store.getState()).toMatchObject({ stage: "available", latestVersion: "2.0", releaseNotes: ["Faster"], dismissedVersion: "1.5" });
  });

  it("does nothing while a download runs, or while another check runs", async () => {
    c.store.setState({ stage: "downloading" });
    await c.refresh();
    expect(fake.calls).toEqual([]);

    c.store.setState({ stage: "idle" });
    const d = deferred<CommandResponse>();
    fake.replies.update_check = () => d.promise;
    const first = c.refresh();
    await c.refresh();
    expect(fake.count("update_check")).toBe(1);
    d.resolve(ok({ stage: "current" }));
    await first;
  });

  it("turns a thrown check into check_failed", async () => {
    fake.replies.update_check = () => Promise.reject(new Error("boom"));
    await c.refresh();
    expect(c.store.getState()).toMatchObject({ stage: "failed", errorCode: "check_failed" });
  });

  it("drops the reply of a check that was running when the controller stopped, and schedules nothing", async () => {
    const d = deferred<CommandResponse>();
    fake.replies.update_check = () => d.promise;
    c.start();
    await vi.advanceTimersByTimeAsync(5_000);
    c.stop();
    d.resolve(ok({ stage: "available", latestVersion: "9.9" }));
    await vi.advanceTimersByTimeAsync(5 * 60 * MIN);
    expect(c.store.getState().stage).toBe("checking");
    expect(fake.count("update_check")).toBe(1);
  });

  it("runs when the network comes back, only while started", async () => {
    c.start();
    await vi.advanceTimersByTimeAsync(0);
    events.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.count("update_check")).toBe(1);
    c.stop();
    events.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.count("update_check")).toBe(1);
  });

  it("keeps a dismissal across later checks", async () => {
    fake.replies.update_check = () => ok({ stage: "available", latestVersion: "2.0" });
    await c.refresh();
    c.dismiss();
    await c.refresh();
    expect(c.store.getState()).toMatchObject({ latestVersion: "2.0", dismissedVersion: "2.0" });
  });
});

describe("actions and polling", () => {
  it("polls only while a transfer or installation runs", async () => {
    c.start();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(fake.count("update_status")).toBe(1);

    let received = 0;
    fake.replies.update_status = () => ok({ stage: received >= 30 ? "ready" : "downloading", receivedBytes: (received += 10) });
    fake.replies.update_download = () => ok({ stage: "downloading" });
    await c.action("update_download");
    await vi.advanceTimersByTimeAsync(500);
    expect(c.store.getState()).toMatchObject({ stage: "downloading", receivedBytes: 10 });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(c.store.getState().stage).toBe("ready");
    const polls = fake.count("update_status");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(fake.count("update_status")).toBe(polls);
  });

  it("ignores a status read started before an action changed the state", async () => {
    const d = deferred<CommandResponse>();
    fake.replies.update_status = () => d.promise;
    const read = c.sync();
    fake.replies.update_install = () => ok({ stage: "installing" });
    await c.action("update_install");
    d.resolve(ok({ stage: "idle" }));
    await read;
    expect(c.store.getState().stage).toBe("installing");
  });

  it("ignores a status read started during a check that finished first", async () => {
    const check = deferred<CommandResponse>();
    const status = deferred<CommandResponse>();
    fake.replies.update_check = () => check.promise;
    fake.replies.update_status = () => status.promise;
    const checking = c.refresh();
    const read = c.sync();
    check.resolve(ok({ stage: "available", latestVersion: "2.0" }));
    await checking;
    status.resolve(ok({ stage: "idle", latestVersion: "" }));
    await read;
    expect(c.store.getState()).toMatchObject({ stage: "available", latestVersion: "2.0" });
  });

  it.each([
    ["update_download", "download_failed"],
    ["update_install", "install_failed"],
  ] as const)("%s that throws fails with %s", async (command, code) => {
    fake.replies[command] = () => Promise.reject(new Error("ipc"));
    await c.action(command);
    expect(c.store.getState()).toMatchObject({ stage: "failed", errorCode: code });
  });

  it("takes the updater's failure code, ignores a second action while one runs, and always sends cancel", async () => {
    const d = deferred<CommandResponse>();
    fake.replies.update_download = () => d.promise;
    const first = c.action("update_download");
    expect(c.store.getState()).toMatchObject({ stage: "downloading", errorCode: "" });
    await c.action("update_install");
    await c.action("update_cancel");
    expect(fake.calls).toEqual(["update_download", "update_cancel"]);
    expect(c.store.getState().stage).toBe("downloading");
    d.resolve(err("download_failed"));
    await first;
    expect(c.store.getState()).toMatchObject({ stage: "failed", errorCode: "download_failed" });
  });

  it("keeps working with malformed replies and unknown stages", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.replies.update_status = () => Promise.reject(new Error("gone"));
    c.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(console.warn).toHaveBeenCalledWith("Update state unavailable; manual checks remain available.");
    fake.replies.update_check = () => ok({ stage: "teleporting", totalBytes: "lots", receivedBytes: -1, releaseNotes: "x" });
    await c.refresh();
    expect(c.store.getState()).toMatchObject({ stage: "teleporting", totalBytes: 0, receivedBytes: 0, releaseNotes: [] });
    fake.replies.update_check = () => ({ ok: true, data: null }) as CommandResponse;
    await c.refresh();
    fake.replies.update_check = () => ok({ stage: "available", latestVersion: "3.0" });
    await c.refresh();
    expect(c.store.getState()).toMatchObject({ stage: "available", latestVersion: "3.0" });
  });
});
