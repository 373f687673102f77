import { describe, expect, it } from "vitest";
import { addressProblem, firstBadRecipient, recipientEntries, refusedRecipient } from "./recipients";
import { isEmailShaped } from "../accounts/wizardForm";

describe("recipient addresses", () => {
  it.each([
    ["lisi@@example.com", "manyAt"],
    ["lisi.example.com", "noAt"],
    ["", "noAt"],
    ["@example.com", "noLocal"],
    ["@", "noLocal"],
    ["lisi@", "noDomain"],
    ["li si@example.com", "blank"],
    ["lisi@exa mple.com", "blank"],
    ["lisi@example", "domainDot"],
    ["lisi@.com", "domainDot"],
    ["lisi@example.", "domainDot"],
    ["a@b@c.org", "manyAt"],
  ])("%j: %s", (address, problem) => {
    expect(addressProblem(address)).toBe(problem);
    // The account wizard's check is the same one.
    expect(isEmailShaped(address)).toBe(false);
  });

  it.each(["lisi@example.com", "a@b.c", "张三@例子.中国", "x+tag@mail.example.org"])("%j is well formed", (address) => {
    expect(addressProblem(address)).toBeUndefined();
    expect(isEmailShaped(address)).toBe(true);
  });

  it("splits a field at commas and semicolons, full-width ones too, but not inside a quoted name", () => {
    expect(recipientEntries(' a@x.org ; "Li, Si；" <ls@x.org>，b@y.org；； ')).toEqual(["a@x.org", '"Li, Si；" <ls@x.org>', "b@y.org"]);
    expect(recipientEntries('"a\\"b, c" <q@x.org>, d@x.org')).toEqual(['"a\\"b, c" <q@x.org>', "d@x.org"]);
    expect(recipientEntries("  ")).toEqual([]);
  });

  it.each([
    [{ to: "ok@x.org, lisi@@example.com", cc: "", bcc: "" }, { field: "to", entry: "lisi@@example.com", problem: "manyAt" }],
    [{ to: "ok@x.org", cc: "Li Si <lisi.example.com>", bcc: "x@" }, { field: "cc", entry: "Li Si <lisi.example.com>", problem: "noAt" }],
    [{ to: "", cc: "", bcc: "Ann <ann@x.org" }, { field: "bcc", entry: "Ann <ann@x.org", problem: "brackets" }],
    [{ to: '"Li @ Si" <ls@x.org>', cc: "", bcc: "" }, undefined],
    [{ to: "Ann <ann@x.org>; bob@y.org", cc: " ", bcc: "" }, undefined],
  ])("the first malformed recipient of %j", (fields, want) => {
    expect(firstBadRecipient(fields)).toEqual(want);
  });

  it("reads the field and the entry out of the sender's refusal, and nothing else", () => {
    expect(refusedRecipient({ code: "INVALID_ARGUMENT", message: "抄送地址格式不正确：a(b@x.org" })).toEqual({ field: "cc", entry: "a(b@x.org" });
    expect(refusedRecipient({ code: "INVALID_ARGUMENT", message: "密送地址格式不正确：yyyy… (57 bytes)" })).toEqual({ field: "bcc", entry: "yyyy… (57 bytes)" });
    expect(refusedRecipient({ code: "INVALID_ARGUMENT", message: "操作失败：请稍后重试。" })).toBeUndefined();
    expect(refusedRecipient({ code: "NOT_FOUND", message: "收件人地址格式不正确：a@b" })).toBeUndefined();
  });
});
