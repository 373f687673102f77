import { describe, expect, it } from "vitest";
import type { OutboundDraft } from "./drafts";
import { centerFolders } from "./logic";
import { envelopeOf, listRequests, matchesOutgoing, mergeDrafts } from "./views";

const draft = (id: string, subject = "s"): OutboundDraft => ({
  id,
  mailbox: "me@x",
  mode: "new",
  to: ["a@x", "b@x"],
  cc: [],
  subject,
  text: "t".repeat(200),
  include_original: true,
  include_attachments: false,
  attachments: [],
  revision: "new",
});

describe("mail-center views", () => {
  it("asks for the right pages", () => {
    expect(listRequests("inbox", 2, "hi", true)).toEqual([
      { method: "GET", path: "/messages", query: { folder: "inbox", page: "2", page_size: "100", q: "hi", is_read: "false" } },
    ]);
    expect(listRequests("trash", 1, "", false).map((r) => r.path)).toEqual(["/messages", "/outbound"]);
    expect(listRequests("trash", 1, "", false)[1].query).toEqual({ trash: "true", page: "1" });
    expect(listRequests("drafts", 3, "x", false)).toEqual([{ method: "GET", path: "/outbound", query: { page: "3", status: "draft" } }]);
    expect(listRequests("sent", 1, "", false)[0].query).toEqual({ page: "1" });
  });

  it("lists a draft kept on both sides once, as the local copy", () => {
    const items = mergeDrafts([draft("d1")], [{ id: "d1" }, { id: "d2", payload: { subject: "Remote" } }]);
    expect(items.map((i) => `${i.kind}:${i.value.id}`)).toEqual(["local:d1", "out:d2"]);
    expect(matchesOutgoing(items[1], "remote")).toBe(true);
    expect(matchesOutgoing(items[1], "nope")).toBe(false);
  });

  it("maps items to envelopes and builds the six folders", () => {
    const e = envelopeOf({ kind: "in", value: { id: "m", sender: "s@x", is_read: false, starred: true } }, "acc", "me@x", "trash");
    expect(e).toMatchObject({ folderId: "acc:trash", seen: false, flagged: true, deleted: true, toAddrs: "me@x" });
    const l = envelopeOf({ kind: "local", value: draft("d") }, "acc", "me@x", "drafts");
    expect(l).toMatchObject({ toAddrs: "a@x, b@x", draft: true, date: null });
    expect(l.preview.length).toBe(160);
    const folders = centerFolders("acc", { inbox: 3 }, { "acc:inbox": 40 });
    expect(folders.map((f) => f.role)).toEqual(["inbox", "sent", "drafts", "archive", "junk", "trash"]);
    expect(folders[0]).toMatchObject({ unreadCount: 3, totalCount: 40 });
    expect(folders[1]).toMatchObject({ unreadCount: 0, totalCount: -1 });
    expect(centerFolders("acc", undefined, {})[0].unreadCount).toBe(-1);
  });
});
