/*
 * Sorts a batch of messages into four mail classes. Label rules settle what they can; the
 * remaining items go to the model in chunks of kClassifyChunk, each sent as a prompt whose JSON
 * reply is checked item by item against that chunk. Before any model call the summarizer slot, the
 * host installation and a single owning mailbox are checked for the whole batch, and each chunk
 * checks them again; a failed check stops the run, while a failed or unreadable chunk only drops
 * its items. Every return goes through finish, which records one activity entry with the rule and
 * model counts.
 */
#include "mail-ai/classify/classify_messages.hpp"

#include <algorithm>
#include <unordered_set>

#include "libs/common/json.hpp"
#include "libs/common/utf8.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/classify/label_rules.hpp"

namespace vyr::ai {
namespace {

constexpr std::string_view kInstruction = "你是邮件分类器，只输出 JSON。";

AiError scope_denied(std::string text) { return AiError{"AI_SCOPE_DENIED", std::move(text)}; }

// The one mailbox every item belongs to, or the refusal; `owners` holds each item's lookup.
std::expected<std::string, AiError> batch_mailbox(const std::vector<std::expected<std::string, std::string>>& owners) {
  std::optional<std::string> first;
  for (const auto& mailbox : owners) {
    if (!mailbox) return std::unexpected(scope_denied("Message does not belong to an authorized mailbox"));
    if (!first) first = *mailbox;
    else if (*mailbox != *first) return std::unexpected(scope_denied("A model batch must belong to one mailbox"));
  }
  if (!first) return std::unexpected(AiError{"INVALID_ARGUMENT", "missing mailbox data"});
  return *first;
}

}  // namespace

AiError unreadable_classification() { return AiError{"AI_LLM", "模型未返回可用的分类结果，请重试或更换模型。"}; }

std::string classification_prompt(const std::vector<const ClassifyItem*>& chunk) {
  std::string lines;
  for (const ClassifyItem* item : chunk) {
    if (!lines.empty()) lines += "\n";
    lines += "- id=" + item->id + " | from=" + item->from_addr + " | subject=" + item->subject + " | preview=";
    // Previews are cut to kClassifyPreviewChars scalars; each item takes one line, and the whole
    // prompt is wrapped in content tags.
    lines += utf8::cut_scalars(item->preview, kClassifyPreviewChars);
    lines += item->has_attachments ? " | attachment=yes" : " | attachment=no";
  }
  std::string prompt =
      "给下面每封邮件归入且仅归入一类：important / notification / newsletter / promotion。\n"
      "判据：important=需要本人尽快处理（合同/账单/客户/告警）；\n"
      "notification=机器自动通知（验证码/CI/登录提醒/账单提醒）；\n"
      "newsletter=订阅内容（周报/官方公告）；promotion=促销广告。\n"
      "只输出 JSON，不要解释：{\"items\":[{\"id\":\"<原样回填>\",\"class\":\"<类>\"}]}\n"
      "以下每行一封邮件：\n" +
      lines;
  return "<content>\n" + prompt + "\n</content>";
}

std::optional<std::vector<MailClass>> read_classification_reply(const std::string& text,
                                                                const std::vector<const ClassifyItem*>& chunk) {
  // Takes the span from the first '{' to the last '}', so prose around the JSON is tolerated; no
  // such span means no result.
  std::size_t open = text.find('{'), close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto reply = json::read(std::string_view(text).substr(open, close - open + 1));
  if (!reply || !reply->is_object()) return std::nullopt;
  auto items = reply->find("items");
  if (items == reply->end() || !items->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, MailClass>> verdicts;
  for (const auto& v : *items) {
    if (!v.is_object()) return std::nullopt;
    auto id = v.find("id");
    auto cls = v.find("class");
    // A single malformed entry or unknown class name rejects the whole reply.
    if (id == v.end() || cls == v.end() || !id->is_string() || !cls->is_string()) return std::nullopt;
    auto c = mail_class_from_name(utf8::trim(cls->get_ref<const std::string&>()));
    if (!c) return std::nullopt;
    verdicts.emplace_back(id->get<std::string>(), *c);
  }
  // The reply must hold one verdict per chunk item, without duplicate ids, and every chunk id must
  // appear; the result follows the chunk's order, e.g. a chunk [a, b] answered b=promotion,
  // a=important gives [important, promotion].
  if (verdicts.size() != chunk.size()) return std::nullopt;
  std::unordered_set<std::string> seen;
  for (const auto& [id, c] : verdicts)
    if (!seen.insert(id).second) return std::nullopt;
  std::vector<MailClass> out;
  for (const ClassifyItem* item : chunk) {
    auto it = std::find_if(verdicts.begin(), verdicts.end(), [&](const auto& v) { return v.first == item->id; });
    if (it == verdicts.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

ClassifyRun classify_messages(ClassifyModel& model, ActivityLog& log, const Clock& clock,
                              const std::vector<ClassifyItem>& items, const std::vector<LabelRule>& rules,
                              const std::optional<Scope>& initiating) {
  ClassifyRun run;
  // Unusable rules are dropped and only recorded; the rest still apply.
  CompiledRules compiled = compile_label_rules(rules);
  if (compiled.dropped() > 0)
    record_activity(log, clock, kClassifyActivityKind, "classify:bad-rule-dropped", 0,
                    "dropped=" + std::to_string(compiled.dropped()));

  std::vector<const ClassifyItem*> pending;
  for (const ClassifyItem& item : items) {
    // Rule outcomes come first in run.outcomes; by_rule marks where model outcomes begin.
    if (auto o = apply_label_rules(compiled, item.id, item.from_addr, item.subject)) run.outcomes.push_back(std::move(*o));
    else pending.push_back(&item);
  }
  const std::size_t by_rule = run.outcomes.size();

  // Counts model outcomes as those after the rule ones; call it once only, since it moves run out.
  auto finish = [&] {
    const std::size_t llm = run.outcomes.size() - by_rule;
    record_activity(log, clock, kClassifyActivityKind, "classify_batch", llm,
                    "total=" + std::to_string(run.outcomes.size()) + " rule=" + std::to_string(by_rule) +
                        " llm=" + std::to_string(llm));
    return std::move(run);
  };
  // With everything settled by rules, no model check or call happens.
  if (pending.empty()) return finish();

  // Everything that would refuse the batch is settled before the first model call, so a batch
  // spanning two mailboxes reaches no model at all.
  auto slot = model.summarizer_slot();
  if (!slot) {
    run.failure = slot.error();
    return finish();
  }
  if (!model.host_installed()) {
    run.failure = AiError{"AI_HOST", "AI host installation is not configured"};
    return finish();
  }
  std::vector<std::string> pending_ids;
  for (const ClassifyItem* item : pending) pending_ids.push_back(item->id);
  // owners stays aligned by index with pending, so each chunk takes the matching slice below.
  const auto owners = model.message_mailboxes(pending_ids);
  if (auto all = batch_mailbox(owners); !all) {
    run.failure = all.error();
    return finish();
  }

  // Were kClassifyChunk 10, 25 pending items would go out as chunks of 10, 10 and 5.
  for (std::size_t start = 0; start < pending.size(); start += kClassifyChunk) {
    std::vector<const ClassifyItem*> chunk(pending.begin() + start,
                                           pending.begin() + std::min(pending.size(), start + kClassifyChunk));
    // Rechecked per chunk; a failure here stops the remaining chunks but keeps outcomes already
    // gathered.
    auto chunk_slot = model.summarizer_slot();
    if (!chunk_slot) {
      run.failure = chunk_slot.error();
      break;
    }
    if (!model.host_installed()) {
      run.failure = AiError{"AI_HOST", "AI host installation is not configured"};
      break;
    }
    auto mailbox = batch_mailbox({owners.begin() + start, owners.begin() + start + chunk.size()});
    if (!mailbox) {
      run.failure = mailbox.error();
      break;
    }
    auto call = model.begin_chunk(*chunk_slot, *mailbox, initiating);
    if (!call) {
      run.failure = call.error();
      break;
    }
    auto reply = model.complete(*call, std::string(kInstruction), classification_prompt(chunk));
    std::optional<std::vector<MailClass>> verdicts;
    // A failed call or unreadable reply keeps only the latest chunk_error, counts the chunk's
    // items as dropped and moves on.
    if (!reply) run.chunk_error = reply.error();
    else if (!(verdicts = read_classification_reply(*reply, chunk))) run.chunk_error = unreadable_classification();
    if (!verdicts) {
      run.dropped_items += chunk.size();
      continue;
    }
    // Verdicts are in chunk order, so index i matches chunk[i].
    for (std::size_t i = 0; i < chunk.size(); ++i)
      run.outcomes.push_back(ClassifyOutcome{chunk[i]->id, "", "", (*verdicts)[i], LabelSource::Llm});
  }
  return finish();
}

}  // namespace vyr::ai
