/*
 * Runs one phishing check of a message through the summarizer model and turns its reply into a
 * three-way verdict. run_phish_review resolves the summarizer slot, the installed host and the
 * mailbox that holds the message, then opens a mailbox-bound call. It sends the fixed instruction
 * with the tagged subject and body and parses the reply with read_phish_reply. The outcome is
 * logged only when a recorder is given. A reply that cannot be parsed still yields a review with
 * verdict Unavailable rather than an error, so only failures before or during the completion reach
 * the caller as AiError.
 */
#include "mail-ai/phish/phish_review.hpp"


#include "libs/common/utf8.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"

namespace vyr::ai {
namespace {

// The Unavailable review always has an empty reason.
PhishReview unavailable() { return PhishReview{PhishVerdict::Unavailable, {}}; }

// The reason is cut to kPhishReasonChars (120) Unicode scalars, not bytes, so a multi-byte
// character is never split.
PhishReview reviewed(bool phishing, std::string_view reason) {
  return PhishReview{phishing ? PhishVerdict::Phishing : PhishVerdict::Clean,
                     std::string(utf8::cut_scalars(reason, kPhishReasonChars))};
}

}  // namespace

std::string_view phish_verdict_name(PhishVerdict verdict) {
  switch (verdict) {
    case PhishVerdict::Phishing: return "phishing";
    case PhishVerdict::Clean: return "clean";
    case PhishVerdict::Unavailable: return "unavailable";
  }
  // Reached only for a value outside the three enumerators, which is then reported as unavailable.
  return "unavailable";
}

json::Ordered PhishReview::to_json() const {
  json::Ordered o = json::Ordered::object();
  // An Unavailable verdict serialises isPhishing as null, so a reader cannot mistake it for false.
  if (verdict == PhishVerdict::Unavailable) o["isPhishing"] = nullptr;
  else o["isPhishing"] = is_phishing();
  o["reason"] = reason;
  o["verdict"] = std::string(phish_verdict_name(verdict));
  return o;
}

// Only the span from the first '{' to the last '}' is parsed, so prose around the JSON is ignored:
// "Result: {\"isPhishing\":true} done" reads as Phishing. A present key of the wrong type makes
// the whole reply unavailable. Missing keys fall back to false and an empty reason, so "{}" reads
// as Clean.
PhishReview read_phish_reply(std::string_view reply) {
  const auto open = reply.find('{');
  if (open == std::string_view::npos) return unavailable();
  const auto close = reply.rfind('}');
  if (close == std::string_view::npos || close <= open) return unavailable();
  auto parsed = json::read(reply.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return unavailable();
  bool phishing = false;
  std::string reason;
  if (auto it = parsed->find("isPhishing"); it != parsed->end()) {
    if (!it->is_boolean()) return unavailable();
    phishing = it->get<bool>();
  }
  if (auto it = parsed->find("reason"); it != parsed->end()) {
    if (!it->is_string()) return unavailable();
    reason = it->get<std::string>();
  }
  return reviewed(phishing, reason);
}

std::string phish_review_data(std::string_view subject, std::string_view body) {
  std::string data;
  // The three tags take 33 bytes, within the 40 reserved.
  data.reserve(subject.size() + body.size() + 40);
  data.append("<subject>").append(subject).append("</subject>\n<body>").append(body).append("</body>");
  return data;
}

std::expected<PhishReview, AiError> run_phish_review(MailAiHooks& hooks, const ActivityRecorder& record,
                                                     const std::string& message_id, const std::string& subject,
                                                     const std::string& body) {
  // The checks run in a fixed order: slot, host, mailbox directory, the message's mailbox, then
  // the call. Each failure returns before any model call is made and before anything is recorded.
  auto slot = hooks.summarizer_slot();
  if (!slot) return std::unexpected(slot.error());
  auto installed = hooks.host().installed();
  if (!installed) return std::unexpected(AiError{"AI_HOST", "AI host installation is not configured"});
  // A mailbox source that is not a MailboxDirectory is treated as a scope denial, the same as a
  // message with no mailbox.
  auto directory = std::dynamic_pointer_cast<const MailboxDirectory>(installed->mailboxes);
  if (!directory) return std::unexpected(AiError{"AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"});
  auto mailbox = directory->message_mailbox(message_id);
  if (!mailbox) return std::unexpected(AiError{"AI_SCOPE_DENIED", "Message does not belong to an authorized mailbox"});
  if (mailbox->empty()) return std::unexpected(AiError{"INVALID_ARGUMENT", "missing mailbox data"});

  auto call = begin_mailbox_call(hooks.call_host(), ModelSlot::Summarizer, *slot, "phish_review", *mailbox);
  if (!call) return std::unexpected(call.error());
  // The amount logged is the length of subject plus body in Unicode scalars, counted before the
  // tags are added.
  const std::uint64_t chars = utf8::scalar_count(subject) + utf8::scalar_count(body);
  auto reply = run_text_completion(*call, std::string(kPhishInstruction), phish_review_data(subject, body),
                                   kCompletionBudget);
  if (!reply) return std::unexpected(reply.error());

  PhishReview review = read_phish_reply(*reply);
  // The verdict name is recorded even when it is unavailable. The kind is 3.
  if (record)
    record(3, "phish-review", chars, "chars=" + std::to_string(chars) + " verdict=" + std::string(phish_verdict_name(review.verdict)));
  return review;
}

}  // namespace vyr::ai
