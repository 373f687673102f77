import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanGlossary, migrateLocalGlossary, readGlossary } from "./glossary";

const KEY = "vyr-mail-ai-glossary-v1";

function bridge(invoke: (cmd: string, args?: unknown) => Promise<unknown>) {
  const b = { invoke: vi.fn(invoke), listen: vi.fn(), emit: vi.fn() };
  Object.defineProperty(window, "__VYR_IPC__", { value: b, configurable: true });
  return b;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  delete (window as { __VYR_IPC__?: unknown }).__VYR_IPC__;
});

describe("glossary", () => {
  it("cleans entries: strings only, trimmed, no blanks", () => {
    expect(
      cleanGlossary([
        { source: " a ", target: "b" },
        { source: "", target: "x" },
        { source: "c", target: "  " },
        { source: 1, target: "d" },
        null,
        "e",
      ]),
    ).toEqual([{ source: "a", target: "b" }]);
    expect(cleanGlossary({ source: "a", target: "b" })).toEqual([]);
  });

  it("uses the native list when the call succeeds, even when empty", async () => {
    localStorage.setItem(KEY, JSON.stringify([{ source: "l", target: "m" }]));
    bridge(async () => ({ ok: true, data: [] }));
    await expect(readGlossary()).resolves.toEqual([]);
  });

  it("falls back to the local list when the call fails; invalid local JSON counts as empty", async () => {
    localStorage.setItem(KEY, JSON.stringify([{ source: "l", target: "m" }]));
    bridge(async () => ({ ok: false, error: { code: "INTERNAL", message: "x" } }));
    await expect(readGlossary()).resolves.toEqual([{ source: "l", target: "m" }]);
    localStorage.setItem(KEY, "{not json");
    await expect(readGlossary()).resolves.toEqual([]);
  });

  it("moves the local list once and keeps it when the native side refuses", async () => {
    localStorage.setItem(KEY, JSON.stringify([{ source: " l ", target: "m" }]));
    const refuse = bridge(async () => ({ ok: true, data: false }));
    await expect(migrateLocalGlossary()).resolves.toBe(false);
    expect(refuse.invoke).toHaveBeenCalledWith("ai_settings_set_glossary", { terms: [{ source: "l", target: "m" }] });
    expect(localStorage.getItem(KEY)).not.toBeNull();
    bridge(async () => ({ ok: true, data: true }));
    await expect(migrateLocalGlossary()).resolves.toBe(true);
    expect(localStorage.getItem(KEY)).toBeNull();
    await expect(migrateLocalGlossary()).resolves.toBe(false);
  });
});
