import { describe, expect, it } from "vitest";
import { isAccountError, isMailboxReauth, opensSettings } from "./chatModel";

// NEEDS_REAUTH is answered both for the VYR account and for a mailbox whose own authorization
// lapsed; only the first is mended by the VYR sign-in in the assistant settings.
describe("which account a refusal concerns", () => {
  it.each<[string, string, string, boolean, boolean]>([
    ["the VYR send refusal", "NEEDS_REAUTH", "发送 AI 草稿需要先登录 VYR 账号；未登录时起草的草稿登录后无法发送，请登录后让助手重新起草", true, false],
    ["a lapsed VYR session", "NEEDS_REAUTH", "请重新登录", true, false],
    ["an expired VYR token", "AUTH_INVALID_TOKEN", "token expired", true, false],
    ["the mailbox's lapsed authorization", "NEEDS_REAUTH", "授权已过期：请重新登录账户。", false, true],
    ["the same words under another code", "AUTH_INVALID_TOKEN", "授权已过期：请重新登录账户。", true, false],
    ["a refused mailbox password", "AUTH_FAILED", "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。", false, false],
  ])("%s", (_, code, message, vyr, mailbox) => {
    const e = { code, message };
    expect(isAccountError(e)).toBe(vyr);
    expect(isMailboxReauth(e)).toBe(mailbox);
    // The assistant settings hold the VYR sign-in: they are offered for the VYR account only.
    expect(opensSettings(e)).toBe(vyr);
  });
});
