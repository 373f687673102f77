import { describe, expect, it } from "vitest";
import { failText, newId } from "./ai";

describe("failure texts", () => {
  it.each([
    [{ code: "TIMEOUT", message: "timed out" }, "zh-CN", "连接超时：请稍后重试，或检查防火墙设置。"],
    // The assistant's own codes read as their texts, in either language, whatever the native wording.
    [{ code: "AI_SCOPE_DENIED", message: "Mailbox not authorized" }, "zh-CN", "助手无权使用此邮箱，或邮箱在操作中发生了变化：请重新选择邮箱后重试。"],
    [{ code: "INVALID_ARGUMENT", message: "请先选择服务商、模型与端点，再测试连接" }, "zh-CN", "请先选择服务商、模型与端点，再测试连接"],
    // A refusal the native side explains in Chinese reads, on the English page, as the code's text
    // with that explanation beneath it: retrying never helps, so "retry later" would mislead.
    [{ code: "INVALID_ARGUMENT", message: "请先选择服务商、模型与端点，再测试连接" }, "en-US", "Invalid input\n请先选择服务商、模型与端点，再测试连接"],
    [{ code: "INVALID_ARGUMENT", message: "无法识别截止时间，请先写明具体日期（如 2026-03-05 或 2026-03-05 14:00）" }, "en-US",
     "Invalid input\n无法识别截止时间，请先写明具体日期（如 2026-03-05 或 2026-03-05 14:00）"],
    [{ code: "INVALID_ARGUMENT", message: "纠正次数不足，无法生成规则（这是人确认动作的入口）" }, "en-US", "Invalid input\n纠正次数不足，无法生成规则（这是人确认动作的入口）"],
    [{ code: "NOT_FOUND", message: "承诺不存在" }, "en-US", "Not found\n承诺不存在"],
    [{ code: "NOT_FOUND", message: "Rule r-1 not found" }, "en-US", "Rule r-1 not found"],
    [{ code: "INVALID_ARGUMENT", message: "unknown action" }, "zh-CN", "操作失败：请稍后重试。"],
    [{ code: "INTERNAL", message: "内部存储忙，请重试" }, "en-US", "Operation failed: please retry later."],
    [{ code: "AI_HOST", message: "AI host installation is not configured" }, "en-US",
     "The assistant is not ready (its local environment is not installed): restart the app and retry."],
    // A code the page has no text for reads as its message in the interface's language, else generically.
    [{ code: "SOMETHING_NEW", message: "Mailbox not authorized" }, "en-US", "Mailbox not authorized"],
    [{ code: "SOMETHING_NEW", message: "Mailbox not authorized" }, "zh-CN", "操作失败：请稍后重试。"],
    [{ code: "INTERNAL", message: "storage lock" }, "zh-CN", "操作失败：请稍后重试。"],
    // A send whose outcome is open keeps its reference and never says "try again".
    [{ code: "AI_SEND_PENDING", message: "发送结果未确认，请查询回执，勿重发（center-7）" }, "zh-CN",
     "发送结果未确认：请查看回执与已发送邮件，不要重复发送。 (center-7)"],
    [{ code: "AI_SEND_PENDING", message: "发送结果未确认，请查询回执，勿重发（center-7）" }, "en-US",
     "Delivery is unconfirmed: check the receipts and Sent mail, and do not send it again. (center-7)"],
    [{ code: "AI_SEND_ALREADY_DISPATCHED", message: "发送已派发，请核对回执与发件箱，勿重发" }, "en-US",
     "This message was already handed over for sending and its outcome may be unknown: check the receipts and Sent mail, and do not send it again."],
    // A provider that could not be reached is named with its host, in the interface's language.
    [{ code: "AI_PROVIDER_UNREACHABLE", message: "无法连接模型服务商，请检查端点地址与网络（192.168.1.5:11434）" }, "en-US",
     "Cannot reach the model provider 192.168.1.5:11434: check the endpoint address and your network."],
    [{ code: "AI_PROVIDER_UNREACHABLE", message: "无法连接模型服务商，请检查端点地址与网络（127.0.0.1:9）" }, "zh-CN",
     "无法连接模型服务商 127.0.0.1:9：请检查端点地址与网络。"],
    // A model request that may have reached the provider is unconfirmed, never "retry".
    [{ code: "VYR_MANAGED_PENDING", message: "请求未确认；请查询本地回执和服务端状态，勿重复提交（req-7）" }, "en-US",
     "The request is unconfirmed: check the local receipts and the service status, and do not submit it again. (req-7)"],
    // A key refused for a plain http endpoint says why, in either language.
    [{ code: "AI_ENDPOINT_INSECURE", message: "API Key 不会经明文 http 发往本机以外的地址：请改用 https 端点，或清除该服务商的 API Key" },
     "en-US", "An API key is never sent over plain http to another machine: use an https endpoint, or clear this provider's API key."],
  ] as const)("%j in %s reads %s", (error, locale, text) => {
    expect(failText(error, locale)).toBe(text);
  });

  it("makes session and operation ids of the fixed form", () => {
    expect(newId(() => 1700000000123, () => 0.5)).toBe("s-1700000000123-iiiiii");
    expect(newId()).toMatch(/^s-\d+-[0-9a-z]{6}$/);
  });
});
