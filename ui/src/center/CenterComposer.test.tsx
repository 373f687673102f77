import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { ToastProvider } from "../components";
import { enUS as dict } from "../i18n";
import { cleanup, click, render } from "../test/render";
import { waitFor } from "../test/fakeShell";
import { DraftSaver, emptyDraft, type DraftPort, type OutboundDraft } from "./drafts";
import { CenterComposer } from "./CenterComposer";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function setup(draft: OutboundDraft) {
  const posts: Array<Record<string, unknown>> = [];
  const port: DraftPort = {
    request: async <T,>(_m: string, _p: string, _q?: Record<string, string>, body?: unknown) => {
      posts.push(body as Record<string, unknown>);
      return { data: { revision: `r${posts.length}` } as T, offline: false, cachedAt: "" };
    },
    putLocal: async () => undefined,
    removeLocal: async () => undefined,
    newId: () => `id-${posts.length}`,
  };
  const props = { onClose: vi.fn(), onQueued: vi.fn(), onAccessLost: vi.fn() };
  const { container } = render(
    <LocaleProvider>
      <ToastProvider>
        <CenterComposer accountId="acc1" draft={draft} saver={new DraftSaver(port)} {...props} />
      </ToastProvider>
    </LocaleProvider>,
  );
  return { posts, props, container };
}

const label = (text: string) =>
  [...document.querySelectorAll("label")].find((l) => l.textContent?.trim() === text)?.querySelector("input") ?? null;
const status = () => document.querySelector("[data-testid=center-composer-status]")?.textContent;

describe("CenterComposer", () => {
  it("a check box change saves the draft with the new flag; only forwards offer the attachments box", async () => {
    const forward = { ...emptyDraft("d1", "me@c.test"), mode: "forward" as const, parent: "m1", subject: "Fw: x", include_attachments: true };
    const { posts } = setup(forward);
    expect(label(dict.center.includeAttachments)).not.toBeNull();
    click(label(dict.center.includeOriginal));
    await waitFor(() => posts.length === 1);
    expect(posts[0]).toMatchObject({ include_original: false, include_attachments: true, subject: "Fw: x", send: false });
    await waitFor(() => status() === dict.center.saved);
  });

  it("names an attachment that cannot be read, in the page's words", async () => {
    vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader) {
      setTimeout(() => this.onerror?.(new ProgressEvent("error") as ProgressEvent<FileReader>));
    });
    const { posts } = setup(emptyDraft("d3", "me@c.test"));
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    Object.defineProperty(input, "files", { value: [new File(["x"], "locked.pdf")], configurable: true });
    act(() => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const alert = () => [...document.querySelectorAll("[role=alert]")].map((e) => e.textContent).join("|");
    await waitFor(() => alert().includes(dict.composer.fileUnreadable.replace("{name}", "locked.pdf")));
    expect(alert()).not.toContain("FILE_READ");
    expect(posts).toEqual([]);
  });

  it("a new draft has neither box, and a send to a malformed address posts nothing", async () => {
    const { posts, props } = setup({ ...emptyDraft("d2", "me@c.test"), to: ["not-an-address"], subject: "S" });
    expect(label(dict.center.includeOriginal)).toBeNull();
    expect(label(dict.center.includeAttachments)).toBeNull();
    click([...document.querySelectorAll("button")].find((b) => b.textContent === dict.composer.send) ?? null);
    await waitFor(() => status() === dict.center.invalidRecipients);
    expect(posts).toEqual([]);
    expect(props.onQueued).not.toHaveBeenCalled();
  });
});
