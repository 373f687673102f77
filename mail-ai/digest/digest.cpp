/*
 * Builds the prompts for the unread-mail digest and the thread summary, and runs each one through
 * the summarizer model. run_daily_digest resolves the authorised mailboxes and hashes their sorted
 * key set into a mailspace resource. It then registers an execution for that resource and binds it
 * to the prepared call before complete_prompt_task sends the prompt. run_thread_summary prepares a
 * call bound to the access's mailbox, reads the anchor and its same-subject messages through
 * build_thread_prompt, and runs the completion on a separate thread. Each entry point records one
 * activity entry, and only after a non-empty answer.
 */
#include "mail-ai/digest/digest.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "libs/common/json.hpp"
#include "libs/common/sha256.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "mail-ai/callbacks/managed_credentials.hpp"
#include "mail-ai/calls/call_preparation.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "mail-ai/tools/scoped_mail_access.hpp"

namespace vyr::ai {
namespace {

AiError err(std::string code, std::string message) { return AiError{std::move(code), std::move(message)}; }

// Digest of unread mail: one Chinese sentence on what today's mail asks of the user.
constexpr std::string_view kDigestHead = "以下是收件箱里 ";
constexpr std::string_view kDigestTail =
    " 封未读邮件的「发件人 + 预览开头」。用**一句中文**概括今天要处理什么，不要复述邮件内容，不要客套。\n<inbox>\n";

constexpr std::string_view kThreadHead = "下面是同一个邮件线程的 ";
constexpr std::string_view kThreadTail =
    " 封往来。请用中文输出**恰好三段**，每段一行标题，\n不要任何开场白与总结：\n"
    "【对方要什么】他们希望你做什么（要具体到动作与期限）\n"
    "【已定什么】线程里已经达成一致的结论\n"
    "【等你什么】现在挂在你这边、需要你决定或行动的事\n"
    "线程里没有的信息就写「无」，不要编造。\n<content>\n";

// The content below states the task; the instruction only keeps the answer bare.
constexpr std::string_view kPromptTaskInstruction =
    "按下面内容中给出的要求作答。只输出答案本身，不要输出解释、前言、引号或 markdown 代码块。";
constexpr std::string_view kGlossaryHeader = "以下术语必须原样保留，不得翻译、改写、替换或补充解释：";
constexpr std::string_view kEmptyAnswer = "模型未返回可用正文，请重试或更换模型。";

// Plain text is preferred; HTML is used with its tags stripped only when there is no text part,
// and a message with neither gives an empty body.
std::string entry_body(const mime::ParsedMessage& m) {
  if (m.text) return *m.text;
  if (m.html) return strip_tags(*m.html);
  return {};
}

std::string thread_entry(const std::string& id, const mime::ParsedMessage& m) {
  // For example, "[m1] Ann <ann@x>:\n" followed by the body, so the model can tell messages and
  // senders apart by id.
  return "[" + id + "] " + m.from_name + " <" + m.from_addr + ">:\n" + entry_body(m);
}

}  // namespace

std::uint64_t digest_chars(const DigestInput& input) {
  std::uint64_t n = 0;
  for (const auto& item : input.items)
    n += utf8::scalar_count(item.sender) + std::min(utf8::scalar_count(item.preview), kDigestPreviewChars);
  return n;
}

std::string digest_prompt(const DigestInput& input) {
  std::string lines;
  for (std::size_t i = 0; i < input.items.size(); ++i) {
    if (i) lines += "\n";
    lines += "- " + input.items[i].sender + ": " + input.items[i].preview;
  }
  // The number in the head is input.unread, not items.size(), so five unread mails listed by two
  // items still say 5. Items are joined as "- sender: preview" lines inside <inbox> tags.
  return std::string(kDigestHead) + std::to_string(input.unread) + std::string(kDigestTail) + lines + "\n</inbox>";
}

std::expected<std::string, AiError> mailspace_resource(const std::vector<std::string>& sorted_keys) {
  std::string encoded;
  try {
    // Serialisation can throw, and that is turned into an INTERNAL error instead of escaping.
    encoded = json::Value(sorted_keys).dump();
  } catch (const std::exception&) {
    return std::unexpected(err("INTERNAL", "mailspace encoding"));
  }
  Sha256 h;
  h.update(encoded);
  // The same keys in the same order always give the same resource, which is why run_daily_digest
  // sorts the keys and drops duplicates first.
  return "mailspace:" + h.finish_hex();
}

std::string thread_summary_prompt(std::uint32_t messages, std::string_view thread_text) {
  return std::string(kThreadHead) + std::to_string(messages) + std::string(kThreadTail) + std::string(thread_text) +
         "\n</content>";
}

std::expected<ThreadPrompt, AiError> build_thread_prompt(ScopedMailAccess& access, const std::string& anchor_id) {
  auto raw = access.read_message(anchor_id);
  // A failed read is AI_UNAVAILABLE, and a read that finds nothing is NOT_FOUND; only the anchor
  // failing to parse is PARSE.
  if (!raw) return std::unexpected(err("AI_UNAVAILABLE", raw.error()));
  if (!*raw) return std::unexpected(err("NOT_FOUND", "邮件不存在"));
  auto anchor = mime::parse_message(**raw);
  if (!anchor) return std::unexpected(err("PARSE", anchor.error().text()));

  std::vector<std::string> entries{thread_entry(anchor_id, *anchor)};
  // An empty thread subject skips the query, so the prompt holds the anchor alone.
  const std::string key = thread_subject(anchor->subject);
  if (!key.empty()) {
    MailQuery query;
    query.subject = {key};
    query.limit = kThreadQueryLimit;
    auto found = access.query_messages(query);
    if (!found) return std::unexpected(err("AI_UNAVAILABLE", found.error()));
    for (const auto& m : *found) {
      // The anchor is already the first entry, so its own query hit is skipped to avoid listing it
      // twice.
      if (m.id == anchor_id) continue;
      auto source = access.read_message(m.id);
      // A read error on any other message aborts the whole prompt, while a missing or unparseable
      // message is simply left out.
      if (!source) return std::unexpected(err("AI_UNAVAILABLE", source.error()));
      if (!*source) continue;
      auto parsed = mime::parse_message(**source);
      if (!parsed) continue;
      entries.push_back(thread_entry(m.id, *parsed));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text += "\n\n";
    text += entries[i];
  }
  const auto messages = static_cast<std::uint32_t>(entries.size());
  // messages counts every entry, even one whose text falls beyond the 8000-character cut.
  return ThreadPrompt{thread_summary_prompt(messages, utf8::cut_scalars(text, kThreadTextChars)), messages};
}

std::expected<std::string, AiError> complete_prompt_task(const CallSetup& call, const std::string& prompt,
                                                         const std::vector<GlossaryTerm>& glossary) {
  std::string instruction(kPromptTaskInstruction);
  std::vector<std::string> lines;
  for (const auto& term : glossary) {
    // Terms are trimmed, and a term is dropped if its source or target is empty after trimming: {"
    // Foo ", "Bar"} and {"", "x"} give the single line "Foo → Bar".
    const std::string_view source = utf8::trim(term.source), target = utf8::trim(term.target);
    if (!source.empty() && !target.empty()) lines.push_back(std::string(source) + " → " + std::string(target));
  }
  if (!lines.empty()) {
    instruction += "\n\n" + std::string(kGlossaryHeader);
    for (const auto& line : lines) instruction += "\n- " + line;
  }
  auto reply = run_text_completion(call, instruction, prompt, kCompletionBudget);
  if (!reply) return std::unexpected(reply.error());
  // The reply is trimmed before the emptiness check, so an answer of only whitespace also fails as
  // AI_LLM.
  const std::string_view answer = utf8::trim(*reply);
  if (answer.empty()) return std::unexpected(err("AI_LLM", std::string(kEmptyAnswer)));
  return std::string(answer);
}

std::expected<std::string, AiError> run_on_own_thread(std::function<std::expected<std::string, AiError>()> job) {
  std::optional<std::expected<std::string, AiError>> out;
  try {
    // The worker captures out by reference; join returns before out is read, so the worker's write
    // is finished and visible by then. A job that returns an error passes that error through
    // unchanged.
    std::thread worker([&] {
      try {
        out = job();
      } catch (...) {
        out.reset();  // the thread ends without a result
      }
    });
    worker.join();
  } catch (const std::exception&) {
    out.reset();  // the thread could not be started
  }
  if (!out) return std::unexpected(err("INTERNAL", "summary thread panicked"));
  return std::move(*out);
}

std::expected<DigestResult, AiError> run_daily_digest(MailAiHooks& hooks, const DigestInput& input,
                                                      const std::vector<GlossaryTerm>& glossary) {
  const std::uint64_t chars = digest_chars(input);
  // With no unread mail, no model call, slot or mailbox lookup happens, and the result is empty
  // with chars and unread both 0.
  if (input.unread == 0) return DigestResult{};
  auto slot = hooks.summarizer_slot();
  if (!slot) return std::unexpected(slot.error());
  auto installed = hooks.host().installed();
  if (!installed) return std::unexpected(err("AI_HOST", "AI host installation is not configured"));
  if (!installed->mailboxes) return std::unexpected(err("AI_SCOPE_DENIED", "Mailboxes unavailable"));
  auto listed = installed->mailboxes->eligible_mailboxes();
  if (!listed) return std::unexpected(err("AI_SCOPE_DENIED", "Mailboxes unavailable"));
  std::vector<std::string> keys = std::move(*listed);
  std::sort(keys.begin(), keys.end());
  // Sorting and then removing adjacent duplicates makes the key list independent of the
  // directory's order and repeats, so the resource hash and the scope both stay stable.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return std::unexpected(err("AI_SCOPE_DENIED", "No authorized mailboxes"));
  auto resource = mailspace_resource(keys);
  if (!resource) return std::unexpected(resource.error());

  const CallHost host = hooks.call_host();
  auto call = prepare_core_call(host, ModelSlot::Summarizer, *slot, "daily_digest", keys);
  if (!call) return std::unexpected(call.error());
  auto execution = register_execution(*host.host, ExecutionRequest{*resource, keys, false, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  // The call was prepared before registration; if the principal or the epoch changed in between,
  // the two would describe different sessions, so the digest stops.
  if ((*execution)->scope().principal != call->scope.principal || (*execution)->scope().epoch != call->scope.epoch)
    return std::unexpected(err("AI_CANCELLED", "Execution changed during mailbox binding"));
  // The call takes the execution's scope, which also carries the mailspace resource.
  call->scope = (*execution)->scope();
  // Managed credentials are built on the registered execution, so the credential work is tied to
  // that execution's scope.
  if (call->host_context.authorization == "managed")
    call->host_context.managed_credentials = std::make_shared<corehost::ManagedCredentials>(
        host.host->session(), host.account, host.refresh_lock, *execution);
  // Attaching the execution lets later steps of the call check it and see it revoked.
  call->execution = *execution;

  auto text = complete_prompt_task(*call, digest_prompt(input), glossary);
  if (!text) return std::unexpected(text.error());
  hooks.record_activity(3, "daily_digest", chars, "unread=" + std::to_string(input.unread));
  return DigestResult{std::move(*text), chars, input.unread};
}

std::expected<ThreadSummary, AiError> run_thread_summary(MailAiHooks& hooks, const std::string& anchor_id,
                                                         ScopedMailAccess& access,
                                                         const std::vector<GlossaryTerm>& glossary) {
  auto slot = hooks.summarizer_slot();
  if (!slot) return std::unexpected(slot.error());
  // The mailbox comes from the access, so the call is scoped to the one mailbox the thread is read
  // from.
  auto mailbox = access.mailbox_info();
  if (!mailbox) return std::unexpected(err("AI_SCOPE_DENIED", "Thread mailbox missing"));
  auto call = begin_mailbox_call(hooks.call_host(), ModelSlot::Summarizer, *slot, "thread_summary", *mailbox);
  if (!call) return std::unexpected(call.error());
  // The prompt is built only after the call is prepared, so a refused call reads no mail.
  auto prompt = build_thread_prompt(access, anchor_id);
  if (!prompt) return std::unexpected(prompt.error());
  // The model call runs on a thread of its own, so nothing of it runs on the caller's worker.
  auto text = run_on_own_thread([&] { return complete_prompt_task(*call, prompt->prompt, glossary); });
  if (!text) return std::unexpected(text.error());
  hooks.record_activity(3, "thread_summary", 1, "messages=" + std::to_string(prompt->messages));
  return ThreadSummary{anchor_id, std::move(*text), prompt->messages};
}

}  // namespace vyr::ai
