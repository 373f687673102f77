import { describe, expect, it } from "vitest";
import { CenterError } from "../ipc/client";
import { DraftSaver, emptyDraft, type DraftPort, type OutboundDraft } from "./drafts";
import { draftFor, replyTargets, splitAddresses } from "./logic";

/** A service holding outbound items, with a switch for being unreachable and one for losing the next answer. */
class FakeService implements DraftPort {
  items = new Map<string, { id: string; status: string; compose: { revision: string } }>();
  posts: Record<string, unknown>[] = [];
  local = new Map<string, OutboundDraft>();
  down = false;
  loseNextAnswer = false;
  private n = 0;

  newId() {
    this.n += 1;
    return `id-${this.n}`;
  }
  async putLocal(d: OutboundDraft) {
    this.local.set(d.id, structuredClone(d));
  }
  async removeLocal(id: string) {
    this.local.delete(id);
  }
  async request<T>(method: string, path: string, query: Record<string, string> = {}, body?: unknown) {
    if (this.down) throw new CenterError("MAIL_NETWORK", "down");
    if (method === "GET" && path === "/outbound") {
      const item = this.items.get(query.id);
      const match = item && (query.status === undefined || item.status === query.status);
      return { data: { items: match ? [item] : [] } as T, offline: false, cachedAt: "" };
    }
    const b = body as Record<string, unknown>;
    this.posts.push(b);
    const id = b.id as string;
    const existing = this.items.get(id);
    if (existing && existing.compose.revision !== b.revision) throw new CenterError("MAIL_CONFLICT", "conflict");
    const revision = b.request_id as string;
    this.items.set(id, { id, status: b.send ? "pending" : "draft", compose: { revision } });
    if (this.loseNextAnswer) {
      this.loseNextAnswer = false;
      throw new CenterError("MAIL_NETWORK", "answer lost");
    }
    return { data: { revision } as T, offline: false, cachedAt: "" };
  }
}

function newDraft(): OutboundDraft {
  return emptyDraft("d1", "me@center.test");
}

describe("draft saving", () => {
  it("posts nothing for an untouched new draft and adopts the first revision", async () => {
    const svc = new FakeService();
    const saver = new DraftSaver(svc);
    const d = newDraft();
    expect(await saver.save(d, {}, false)).toEqual({ queued: false, offline: false });
    expect(svc.posts).toHaveLength(0);
    await saver.save(d, { text: "h" }, false);
    expect(svc.posts).toHaveLength(1);
    expect(svc.posts[0].revision).toBe("new");
    expect(d.revision).toBe(svc.posts[0].request_id);
    expect(d.attempt).toBeUndefined();
  });

  it("keeps the attempt offline and reconciles it without posting twice", async () => {
    const svc = new FakeService();
    const saver = new DraftSaver(svc);
    const d = newDraft();
    await saver.save(d, { text: "one" }, false);
    svc.loseNextAnswer = true;
    expect(await saver.save(d, { text: "two" }, false)).toEqual({ queued: false, offline: true });
    expect(svc.local.get("d1")?.attempt).toBeDefined();
    const before = svc.posts.length;
    await saver.save(d, { text: "two" }, false);
    // The service already had the lost request: it is adopted, and only the new save is posted.
    expect(svc.posts.length).toBe(before + 1);
    expect(svc.posts.at(-1)?.text).toBe("two");
    expect(d.attempt).toBeUndefined();
  });

  it("finishes a send whose answer was lost instead of sending again", async () => {
    const svc = new FakeService();
    const saver = new DraftSaver(svc);
    const d = newDraft();
    await saver.save(d, { to: ["a@b.test"], text: "x" }, false);
    svc.loseNextAnswer = true;
    await expect(saver.save(d, {}, true)).rejects.toMatchObject({ code: "MAIL_NETWORK" });
    const sends = svc.posts.filter((p) => p.send).length;
    expect(await saver.save(d, {}, false)).toEqual({ queued: true, offline: false });
    expect(svc.posts.filter((p) => p.send).length).toBe(sends);
    expect(svc.local.has("d1")).toBe(false);
  });

  it("keeps edits made after a lost send as a new local draft", async () => {
    const svc = new FakeService();
    const saver = new DraftSaver(svc);
    const d = newDraft();
    await saver.save(d, { to: ["a@b.test"], text: "x" }, false);
    svc.loseNextAnswer = true;
    await expect(saver.save(d, {}, true)).rejects.toBeInstanceOf(CenterError);
    await saver.save(d, { text: "x and more" }, false);
    const kept = [...svc.local.values()];
    expect(kept).toHaveLength(1);
    expect(kept[0].id).not.toBe("d1");
    expect(kept[0].text).toBe("x and more");
    expect(kept[0].revision).toBe("new");
  });

  it("makes a conflict permanent", async () => {
    const svc = new FakeService();
    const saver = new DraftSaver(svc);
    const d = newDraft();
    await saver.save(d, { text: "mine" }, false);
    svc.items.get("d1")!.compose.revision = "edited-elsewhere";
    await expect(saver.save(d, { text: "mine 2" }, false)).rejects.toMatchObject({ code: "MAIL_CONFLICT" });
    const posts = svc.posts.length;
    await expect(saver.save(d, { text: "mine 3" }, false)).rejects.toMatchObject({ code: "MAIL_CONFLICT" });
    expect(svc.posts.length).toBe(posts);
    expect(svc.local.get("d1")?.text).toBe("mine 3");
  });
});

describe("reply targets", () => {
  const message = {
    id: "m",
    subject: "Plan",
    sender: "Boss <boss@x.test>",
    reply_to: ["me@center.test", "Desk <desk@x.test>"],
    recipients: ["ME@center.test", "Ann <ann@x.test>", "bob@x.test"],
    cc: ["ANN@x.test", "carl@x.test", "desk@X.test"],
  };
  it("uses reply_to without the own address and de-duplicates cc case-insensitively", () => {
    expect(replyTargets(message, "me@center.test", false)).toEqual({ to: ["desk@x.test"], cc: [] });
    expect(replyTargets(message, "me@center.test", true)).toEqual({
      to: ["desk@x.test"],
      cc: ["ann@x.test", "bob@x.test", "carl@x.test"],
    });
    expect(replyTargets({ ...message, reply_to: [] }, "me@center.test", false).to).toEqual(["boss@x.test"]);
  });
  it("builds subjects and forward flags", () => {
    expect(draftFor(message, "reply", "me@center.test", "n", false).subject).toBe("Re: Plan");
    expect(draftFor({ ...message, subject: "FWD: x" }, "forward", "me@center.test", "n", true)).toMatchObject({
      subject: "FWD: x",
      to: [],
      include_attachments: true,
    });
    expect(splitAddresses(" a@b ,; c@d\n\n")).toEqual(["a@b", "c@d"]);
  });
});
