import { describe, expect, it, vi } from "vitest";
import { accountForMessage, MailEventsController, type AccountRef } from "./mailEvents";

describe("accountForMessage", () => {
  const accounts: AccountRef[] = [{ id: "A" }, { id: "A:B" }, { id: "C", disabled: true }];
  it.each([
    ["A:B:42", "A:B"],
    ["A:42", "A"],
    ["C:1", "C"],
    ["AB:1", undefined],
    ["A", undefined],
    [42, undefined],
  ])("%s belongs to %s", (id, want) => {
    expect(accountForMessage(accounts, id)?.id).toBe(want);
  });
});

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe("MailEventsController", () => {
  it("reports only the latest sync state of an account, after its reload", async () => {
    const reloads: Array<ReturnType<typeof deferred>> = [];
    const loader = vi.fn(() => {
      const d = deferred();
      reloads.push(d);
      return d.promise;
    });
    const onStateChanged = vi.fn();
    const onSettled = vi.fn();
    const c = new MailEventsController(() => [{ id: "a" }], () => loader, () => ({ onStateChanged, onSettled }));
    const idle = { accountId: "a", state: "idle" };
    const error = { accountId: "a", state: "error" };
    const p1 = c.onSyncState(idle);
    const p2 = c.onSyncState(error);
    reloads[0].resolve();
    reloads[1].resolve();
    await Promise.all([p1, p2]);
    expect(loader).toHaveBeenCalledWith("a", false);
    expect(onStateChanged.mock.calls).toEqual([[error]]);
    expect(onSettled).toHaveBeenCalledTimes(1);
  });

  it("reports syncing at once without reloading", async () => {
    const loader = vi.fn();
    const onStateChanged = vi.fn();
    const c = new MailEventsController(() => [{ id: "a" }], () => loader, () => ({ onStateChanged }));
    await c.onSyncState({ accountId: "a", state: "syncing" });
    expect(loader).not.toHaveBeenCalled();
    expect(onStateChanged).toHaveBeenCalledTimes(1);
  });

  it("new mail reloads only the longest matching enabled account", async () => {
    const loader = vi.fn(async () => {});
    const onArrival = vi.fn();
    const accounts = [{ id: "A" }, { id: "A:B" }, { id: "D", disabled: true }];
    const c = new MailEventsController(() => accounts, () => loader, () => ({ onArrival }));
    await c.onNewMail("A:B:7");
    await c.onNewMail("D:1");
    await c.onNewMail("Z:1");
    expect(loader.mock.calls).toEqual([["A:B", false]]);
    expect(onArrival.mock.calls).toEqual([["A:B:7"]]);
  });

  it("does nothing after close", async () => {
    const loader = vi.fn(async () => {});
    const onStateChanged = vi.fn();
    const c = new MailEventsController(() => [{ id: "a" }], () => loader, () => ({ onStateChanged }));
    c.close();
    await c.onSyncState({ accountId: "a", state: "idle" });
    await c.onNewMail("a:1");
    expect(loader).not.toHaveBeenCalled();
    expect(onStateChanged).not.toHaveBeenCalled();
  });
});
