import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "../test/render";
import { LocaleProvider, type Locale } from "../i18n";
import { SearchBox, SearchResults } from "./Search";
import type { FolderRecord, MessageEnvelope, SearchHit } from "./types";

afterEach(cleanup);

describe("SearchBox", () => {
  it("searches for what the box holds when Enter comes before the typed text reached its state", () => {
    const onSubmit = vi.fn();
    const onText = vi.fn();
    const { container } = render(
      <LocaleProvider>
        <SearchBox text="" onText={onText} onSubmit={onSubmit} semantic={false} onSemantic={() => {}} semanticReady={false} />
      </LocaleProvider>,
    );
    const input = container.querySelector<HTMLInputElement>(".search-box__input")!;
    const form = container.querySelector("form")!;
    // The box shows the typed words; the owner has not rendered them back yet.
    input.value = "季度报告";
    act(() => {
      form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    expect(onSubmit).toHaveBeenCalledWith("季度报告", false);
    expect(onText).toHaveBeenCalledWith("季度报告");
  });
});

function envelope(id: string, folderId: string, day: number): MessageEnvelope {
  return {
    id,
    accountId: "a",
    folderId,
    uid: 1,
    messageId: null,
    subject: `Subject ${id}`,
    fromName: "Ann",
    fromAddr: "ann@example.com",
    to: "",
    date: new Date(Date.UTC(2025, 0, day, 9)).toISOString(),
    flags: { seen: true, flagged: false, deleted: false, draft: false },
    size: 100,
    hasAttachments: false,
    preview: "",
    oversized: false,
  };
}

const folder = (id: string, name: string, specialUse: string | null): FolderRecord => ({ id, accountId: "a", name, specialUse, unreadCount: 0, totalCount: 1 });

// In order of relevance, so the days go back and forth.
const hits: SearchHit[] = [
  { envelope: envelope("m1", "a:INBOX", 3), folderName: "INBOX", sources: ["keyword"] },
  { envelope: envelope("m2", "a:Sent", 1), folderName: "Sent Items", sources: ["keyword"] },
  { envelope: envelope("m3", "a:INBOX", 3), folderName: "INBOX", sources: ["keyword"] },
  { envelope: envelope("m4", "a:Projects", 2), folderName: "Projects", sources: ["keyword"] },
  { envelope: envelope("m5", "b:INBOX", 1), folderName: "INBOX", sources: ["keyword"] },
];
const folders = [folder("a:INBOX", "INBOX", "inbox"), folder("a:Sent", "Sent Items", "sent"), folder("a:Projects", "Projects", null)];

function show(locale: Locale) {
  return render(
    <LocaleProvider initial={locale}>
      <SearchResults
        results={{ hits, query: "plan", requestedSemantic: false, semanticUsed: false }}
        loading={false}
        returnFolderName={null}
        onBack={() => {}}
        selectedId={null}
        onSelect={() => {}}
        density="comfortable"
        folders={folders}
      />
    </LocaleProvider>,
  );
}

describe("SearchResults", () => {
  it.each([
    ["zh-CN", ["收件箱", "已发送", "收件箱", "Projects", "收件箱"]],
    ["en-US", ["Inbox", "Sent", "Inbox", "Projects", "Inbox"]],
  ] as const)("names each hit's folder as the folder tree does (%s), a folder not loaded by its role's name", (locale, names) => {
    const r = show(locale);
    const rows = [...r.container.querySelectorAll("[data-id]")];
    expect(rows.map((row) => row.querySelector(".msg-badge")!.textContent)).toEqual(names);
  });

  it("keeps the hits in their order of relevance without day headings", () => {
    const r = show("en-US");
    expect([...r.container.querySelectorAll("[data-id]")].map((row) => (row as HTMLElement).dataset.id)).toEqual(["m1", "m2", "m3", "m4", "m5"]);
    expect(r.container.querySelectorAll(".msg-day")).toHaveLength(0);
  });
});
