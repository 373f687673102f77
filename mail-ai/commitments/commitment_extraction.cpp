/*
 * Turns one conversation with a contact into stored commitments. `extract_commitments_from_thread`
 * first checks that every message of the thread has an owner and that all of them share one
 * mailbox. It then opens a summarizer call in that mailbox and sends the prompt built by
 * `commitment_prompt`. `read_commitment_reply` reads the answer into commitments. Both the prompt
 * and the reader go through `prompt_count`, so a reply may name only a message the prompt actually
 * showed. A failed call or an unreadable answer gives an empty list, not an error, and every run
 * records one activity entry.
 */
#include "mail-ai/commitments/commitment_extraction.hpp"

#include <cmath>

#include "libs/common/json.hpp"
#include "libs/common/utf8.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"

namespace vyr::ai {
namespace {

AiError err(std::string code, std::string message) { return AiError{std::move(code), std::move(message)}; }

// Shared by the prompt, the reader and the anchor choice so they agree on which messages were
// shown: a thread of 25 messages gives 10, one of 3 gives 3.
std::size_t prompt_count(const std::vector<ThreadMessage>& messages) {
  return std::min(messages.size(), kThreadPromptMessages);
}

struct RawItem {
  std::string who;
  std::string what;
  std::string due_hint;
  double confidence = 0;
  std::string message_id;
};

// The items of the reply's first "{" to last "}"; absent when that text is no `{"items":[...]}`
// whose every item has a text who and what and a numeric confidence.
std::optional<std::vector<RawItem>> reply_items(std::string_view reply) {
  // Only the span from the first "{" to the last "}" is read, so text around the object is
  // skipped: `ok {"items":[]} done` reads as an empty list. A "}" that comes before every "{"
  // refuses the reply.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  json::ReadOptions options;
  // Repeated members do not fail the whole reply.
  options.refuse_duplicates = false;
  auto doc = json::read(reply.substr(open, close - open + 1), options);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) return std::nullopt;
  std::vector<RawItem> out;
  for (const auto& item : *items) {
    // A single malformed item rejects the entire reply, not just that item.
    if (!item.is_object()) return std::nullopt;
    auto who = item.find("who");
    auto what = item.find("what");
    auto confidence = item.find("confidence");
    if (who == item.end() || !who->is_string() || what == item.end() || !what->is_string() ||
        confidence == item.end() || !confidence->is_number())
      return std::nullopt;
    RawItem raw{who->get<std::string>(), what->get<std::string>(), "", confidence->get<double>(), ""};
    // An absent or null dueHint leaves the hint empty, while any other non-string kind rejects the
    // reply. A non-string messageId, by contrast, is simply ignored.
    if (auto due = item.find("dueHint"); due != item.end() && !due->is_null()) {
      if (!due->is_string()) return std::nullopt;
      raw.due_hint = due->get<std::string>();
    }
    if (auto id = item.find("messageId"); id != item.end() && id->is_string()) raw.message_id = id->get<std::string>();
    out.push_back(std::move(raw));
  }
  return out;
}

// NaN counts as 0, and the value is clamped to 0..1 before rounding: 0.796 gives 80, 1.7 gives
// 100, -0.2 gives 0.
std::uint8_t percent(double confidence) {
  if (std::isnan(confidence)) confidence = 0;
  confidence = std::clamp(confidence, 0.0, 1.0);
  return static_cast<std::uint8_t>(std::round(confidence * 100));
}

}  // namespace

// Each shown message becomes a header line ("- [我方|对方] date (id: …)") followed by its body cut to
// kThreadBodyChars scalars. A newline separates consecutive messages, and messages after the tenth
// are left out.
std::string commitment_prompt(const std::string& contact, const std::vector<ThreadMessage>& messages) {
  std::string lines;
  for (std::size_t i = 0; i < prompt_count(messages); ++i) {
    const auto& m = messages[i];
    if (i) lines += "\n";
    lines += std::string("- [") + (m.from_me ? "我方" : "对方") + "] " + m.date + " (id: " + m.id + ")\n";
    lines += utf8::cut_scalars(m.body, kThreadBodyChars);
  }
  const std::string prompt =
      "从下面与 " + contact + " 的**这一个线程**里提取明确的承诺。\n判据：\n"
      "- 「承诺」= 某人说了他**会做**某件事（\"我周五发合同\"、\"我来跟进付款\"）；\n"
      "- 只是陈述事实、提问、寒暄**不算**承诺；\n"
      "- 期限原文放 dueHint（如「周五」「下周一」「10-20 前」），没有就留空；\n"
      "- messageId 填写承诺所在那封邮件的 id（每封邮件标题行括号里的 id）；\n"
      "- **禁止推测**：没写明谁做、做什么，就不要提取；\n"
      "- 没有承诺就返回空数组，不要为了凑数硬造。\n"
      "who 只能是 \"them\"（对方承诺）或 \"me\"（我方承诺）；confidence 是 0.0–1.0 的把握，\n拿不准就给低分。\n"
      "输出严格是 JSON：{\"items\":[{\"who\":\"them\",\"what\":\"...\",\"dueHint\":\"...\",\"confidence\":0.9,"
      "\"messageId\":\"...\"}]}\n<thread>\n" + lines + "\n</thread>";
  return "<content>\n" + prompt + "\n</content>";
}

std::vector<store::Commitment> read_commitment_reply(std::string_view reply, const std::string& contact,
                                                     const std::vector<ThreadMessage>& messages) {
  std::vector<store::Commitment> out;
  const std::size_t used = prompt_count(messages);
  // An empty thread has no anchor message, so no commitment is built.
  if (used == 0) return out;
  // The last message shown is the default source whenever the model names no message or names one
  // outside the shown ones.
  const std::string& anchor = messages[used - 1].id;
  auto items = reply_items(reply);
  if (!items) return out;
  for (const auto& item : *items) {
    // Unlike the shape checks in `reply_items`, these filters drop only the one item.
    if (item.who != "me" && item.who != "them") continue;
    const std::string_view what = utf8::trim(item.what);
    if (what.empty()) continue;
    const std::uint8_t confidence = percent(item.confidence);
    // The confidence is compared after rounding: 0.79 gives 79 and is dropped, while 0.8 gives 80
    // and is kept.
    if (confidence < kMinCommitmentConfidence) continue;
    store::Commitment c;
    c.contact_addr = contact;
    c.message_id = anchor;
    // Only a message the prompt showed can be named as the source.
    for (std::size_t i = 0; i < used; ++i)
      if (!item.message_id.empty() && messages[i].id == item.message_id) c.message_id = item.message_id;
    c.who = item.who;
    c.what = std::string(what);
    c.due_hint = std::string(utf8::trim(item.due_hint));
    c.confidence = confidence;
    // Every extracted commitment starts in the "pending" status.
    c.status = "pending";
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<std::vector<store::Commitment>, AiError> extract_commitments_from_thread(
    MailAiHooks& hooks, const std::string& contact, const std::vector<ThreadMessage>& messages,
    const std::optional<Scope>& initiating) {
  // An empty thread succeeds at once, before the slot or the host is consulted.
  if (messages.empty()) return std::vector<store::Commitment>{};
  auto slot = hooks.summarizer_slot();
  if (!slot) return std::unexpected(slot.error());
  auto installed = hooks.host().installed();
  if (!installed) return std::unexpected(err("AI_HOST", "AI host installation is not configured"));
  // Every message of the thread, not only those shown, must sit in one mailbox the assistant may use.
  const CallHost call_host = hooks.call_host();
  std::optional<std::string> mailbox;
  for (const auto& m : messages) {
    // Without a directory no message can be placed in a mailbox, so the call is refused.
    if (!call_host.directory) return std::unexpected(err("AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"));
    auto owner = call_host.directory->message_mailbox(m.id);
    if (!owner) return std::unexpected(err("AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"));
    // A thread whose messages lie in two different mailboxes is refused outright.
    if (mailbox && *mailbox != *owner) return std::unexpected(err("AI_SCOPE_DENIED", "A model batch must belong to one mailbox"));
    mailbox = *owner;
  }
  if (!mailbox) return std::unexpected(err("INVALID_ARGUMENT", "missing mailbox data"));
  auto call = begin_mailbox_call(call_host, ModelSlot::Summarizer, *slot, "extract_commitments", *mailbox);
  if (!call) return std::unexpected(call.error());
  // The initiating scope is checked against the call just opened for this thread's mailbox.
  if (auto scoped = check_initiating_scope(*call, initiating); !scoped) return std::unexpected(scoped.error());
  auto reply = run_structured_completion(*call, std::string(kCommitmentInstruction), commitment_prompt(contact, messages),
                                         kCompletionBudget);
  // A failed call or an unreadable answer finds no commitments; the call itself succeeds.
  std::vector<store::Commitment> kept;
  if (reply) kept = read_commitment_reply(*reply, contact, messages);
  // The count covers the contact, the dates and the cut bodies of every message, including those
  // past the tenth.
  std::uint64_t chars = utf8::scalar_count(contact);
  for (const auto& m : messages) {
    chars += utf8::scalar_count(m.date) + utf8::scalar_count(utf8::cut_scalars(m.body, kThreadBodyChars));
  }
  // "msgs" is the size of the whole thread; "kept" counts only the commitments that passed the
  // filters.
  hooks.record_activity(3, "commitments", chars,
                        "msgs=" + std::to_string(messages.size()) + " kept=" + std::to_string(kept.size()));
  return kept;
}

}  // namespace vyr::ai
