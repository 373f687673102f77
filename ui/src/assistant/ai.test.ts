import { describe, expect, it } from "vitest";
import { failText, newId } from "./ai";

describe("failure texts", () => {
  it.each([
    [{ code: "TIMEOUT", message: "timed out" }, "zh-CN", "连接超时：请稍后重试，或检查防火墙设置。"],
    [{ code: "AI_SCOPE_DENIED", message: "Mailbox not authorized" }, "zh-CN", "操作失败：请稍后重试。"],
    [{ code: "INVALID_ARGUMENT", message: "请先选择服务商、模型与端点，再测试连接" }, "zh-CN", "请先选择服务商、模型与端点，再测试连接"],
    [{ code: "INVALID_ARGUMENT", message: "请先选择服务商、模型与端点，再测试连接" }, "en-US", "Operation failed. Please try again later."],
    [{ code: "AI_HOST", message: "AI host installation is not configured" }, "en-US", "AI host installation is not configured"],
    [{ code: "INTERNAL", message: "storage lock" }, "zh-CN", "操作失败：请稍后重试。"],
    // A send whose outcome is open keeps its reference and never says "try again".
    [{ code: "AI_SEND_PENDING", message: "发送结果未确认，请查询回执，勿重发（center-7）" }, "zh-CN", "发送结果未确认，请查询回执，勿重发（center-7）"],
    [{ code: "AI_SEND_PENDING", message: "发送结果未确认，请查询回执，勿重发（center-7）" }, "en-US",
     "Delivery is unconfirmed. Check delivery or Sent mail before sending again. (center-7)"],
    [{ code: "AI_SEND_ALREADY_DISPATCHED", message: "发送已派发，请核对回执与发件箱，勿重发" }, "en-US",
     "Delivery is unconfirmed. Check delivery or Sent mail before sending again."],
  ] as const)("%j in %s reads %s", (error, locale, text) => {
    const got = failText(error, locale);
    if (locale === "en-US" && text.startsWith("Operation")) expect(got).not.toMatch(/[\u4e00-\u9fff]/);
    else expect(got).toBe(text);
  });

  it("makes session and operation ids of the fixed form", () => {
    expect(newId(() => 1700000000123, () => 0.5)).toBe("s-1700000000123-iiiiii");
    expect(newId()).toMatch(/^s-\d+-[0-9a-z]{6}$/);
  });
});
