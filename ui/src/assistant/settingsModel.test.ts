import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ASSIGN_INTERVAL_MS,
  EMPTY_SLOT,
  assignManagedOnce,
  consentReady,
  managedSlot,
  pollManagedAssignment,
  whitelistEntry,
  type AiConfig,
  type ManagedStatus,
} from "./settingsModel";

afterEach(() => vi.useRealTimers());

const own = { providerId: "deepseek", modelId: "deepseek-flash", baseUrl: "https://api.deepseek.com/v1", format: "openai_chat" };
const cfg = (over: Partial<AiConfig> = {}): AiConfig => ({ assistant: EMPTY_SLOT, summarizer: EMPTY_SLOT, embedding: EMPTY_SLOT, cloudDataReviews: [], ...over });
const status: ManagedStatus = {
  enabled: true,
  models: [
    { id: "m1", name: "Managed One", dataPolicy: [{ reviewId: "r1", provider: "P", termsUrl: "https://p.example/terms" }, { reviewId: "r2", provider: "Q", termsUrl: "https://q.example/terms" }] },
    { id: "m2", name: "Managed Two", dataPolicy: [] },
  ],
};

describe("whitelist entries", () => {
  it.each([
    ["  Boss@Corp.Example ", false, { value: "boss@corp.example", domainRule: false }],
    [" @Example.COM ", true, { value: "@example.com", domainRule: true }],
    ["Example.COM", true, { value: "@example.com", domainRule: true }],
    ["@@Example.com", true, { value: "@example.com", domainRule: true }],
    ["   ", false, null],
    ["@", true, null],
  ])("%j (domain %s) is stored as %j", (typed, domain, want) => {
    expect(whitelistEntry(typed, domain, [])).toEqual(want);
  });

  it("finds a duplicate only with the same value and kind", () => {
    const list = [{ value: "@example.com", domainRule: true }];
    expect(whitelistEntry("EXAMPLE.com", true, list)).toBe("dup");
    expect(whitelistEntry("@example.com", false, list)).toEqual({ value: "@example.com", domainRule: false });
  });
});

describe("Gmail consent readiness", () => {
  it.each<[string, AiConfig, boolean]>([
    ["nothing configured", cfg(), false],
    ["own provider in one slot", cfg({ summarizer: own }), true],
    ["managed model with no review accepted", cfg({ assistant: managedSlot("m1") }), false],
    ["managed model with one of its reviews accepted", cfg({ assistant: managedSlot("m1"), cloudDataReviews: ["r2"] }), true],
    ["managed model the service does not offer", cfg({ assistant: managedSlot("gone"), cloudDataReviews: ["r1"] }), false],
    ["own provider ready but the managed slot is not", cfg({ assistant: own, summarizer: managedSlot("m1") }), false],
    ["only the embedding slot configured", cfg({ embedding: own }), false],
  ])("%s", (_, c, ready) => {
    expect(consentReady(c, status)).toBe(ready);
  });
});

describe("managed assignment", () => {
  it("fills only the empty assistant and summarizer slots with the first managed model", async () => {
    const configSet = vi.fn(async () => true);
    const changed = await assignManagedOnce({ managedStatus: async () => status, configGet: async () => cfg({ summarizer: own, embedding: EMPTY_SLOT }), configSet });
    expect(changed).toBe(true);
    expect(configSet).toHaveBeenCalledWith(cfg({ assistant: managedSlot("m1"), summarizer: own }));
  });

  it.each([
    ["no status", undefined, cfg()],
    ["no models", { enabled: true, models: [] }, cfg()],
    ["both slots set", status, cfg({ assistant: own, summarizer: own })],
  ])("reports no change with %s and writes nothing", async (_, st, c) => {
    const configSet = vi.fn(async () => true);
    expect(await assignManagedOnce({ managedStatus: async () => st as ManagedStatus | undefined, configGet: async () => c, configSet })).toBe(false);
    expect(configSet).not.toHaveBeenCalled();
  });

  it("tries at most 30 times, 2 s apart, and stops at the first change", async () => {
    vi.useFakeTimers();
    const managedStatus = vi.fn(async () => undefined);
    const done = vi.fn();
    pollManagedAssignment({ managedStatus, configGet: async () => cfg(), configSet: async () => true }, done);
    await vi.advanceTimersByTimeAsync(ASSIGN_INTERVAL_MS * 40);
    expect(managedStatus).toHaveBeenCalledTimes(30);
    expect(done).toHaveBeenCalledWith(false);

    let offered = false;
    const second = vi.fn(async () => (offered ? status : undefined));
    const configSet = vi.fn(async () => true);
    pollManagedAssignment({ managedStatus: second, configGet: async () => cfg(), configSet });
    await vi.advanceTimersByTimeAsync(ASSIGN_INTERVAL_MS * 2 + 10);
    expect(second).toHaveBeenCalledTimes(3);
    offered = true;
    await vi.advanceTimersByTimeAsync(ASSIGN_INTERVAL_MS * 10);
    expect(second).toHaveBeenCalledTimes(4);
    expect(configSet).toHaveBeenCalledTimes(1);
  });
});
