/*
 * Carries out the chat's mailbox tools for the model. tool_dispatcher counts each call and hands
 * it to dispatch_tool, which routes it by name to a handler; each handler checks its JSON
 * arguments, reaches the mailbox only through the turn's TrackedMailAccess, and returns either a
 * text in a tool_result envelope or a failure text. All handlers of a turn share one ToolContext:
 * the access records every listed or read message id, two counters feed the egress figures, and
 * pending_events collects tool and draft events that the turn reads after the session. draft_reply
 * is the only handler that writes: it stores a pending draft locked to the original sender's
 * address. The file also turns chat events into JSON and formats one-line message summaries.
 */
#include "mail-ai/chat/mail_tools.hpp"

#include <algorithm>
#include <optional>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"

namespace vyr::ai {
namespace {

using Node = json::Node<json::Value>;
using Failure = std::unexpected<std::string>;

// Lengths here are counted in Unicode scalars by the utf8 helpers, not in bytes.
constexpr std::size_t kSummaryChars = 80;
constexpr std::size_t kReadChars = 4000;
constexpr std::size_t kQuoteChars = 500;
// unread_summary filters the first 200 entries a plain query returns, so an unread message outside
// that window is never reported.
constexpr std::uint32_t kUnreadWindow = 200;
constexpr std::uint32_t kThreadWindow = 10;

const char* const kReadOnlyProvider =
    "This provider supports read-only assistant tools; use the composer to prepare and send mail.";

// Every success text except draft_reply's confirmation is wrapped this way: the tool's name in the
// opening tag, then the body on its own lines between the opening and closing tags.
std::string envelope(std::string_view tool, std::string_view body) {
  std::string out = "<tool_result tool=\"";
  out += tool;
  out += "\">\n";
  out += body;
  out += "\n</tool_result>";
  return out;
}

// Failure texts lead with a code, e.g. code_text("NOT_FOUND", m) gives "NOT_FOUND: " followed by
// m.
std::string code_text(std::string_view code, std::string_view message) {
  std::string out(code);
  out += ": ";
  out += message;
  return out;
}

Failure argument_failure(std::string_view tool, const json::RecordError& e) {
  return Failure(std::string(tool) + " 参数：" + e.message());
}

// The event only waits in the turn's context; the turn emits it after the tool session ends.
void push_event(ToolContext& ctx, ChatEvent event) {
  auto [events, marked] = ctx.pending_events.lock();
  if (marked) return;  // a broken list drops the event; the tool still succeeds
  events->push_back(std::move(event));
}

// A marked counter is still updated, unlike push_event, which drops events once its list is
// marked.
void add(MarkedMutex<std::uint64_t>& counter, std::uint64_t n) {
  auto locked = counter.lock();  // a marked counter keeps counting
  *locked.guard += n;
}

// The message's display text for the model: plain text, else the HTML without its tags.
std::string body_of(const mime::ParsedMessage& m) {
  // Plain text wins whenever present; HTML is used, stripped of tags, only without it, and a
  // message with neither gives an empty body.
  if (m.text) return *m.text;
  if (m.html) return strip_tags(*m.html);
  return {};
}

// Two failure levels: a store error becomes AI_UNAVAILABLE, a missing message becomes NOT_FOUND. A
// successful read also records the id in the tracked access.
std::expected<std::string, std::string> read_raw(ToolContext& ctx, const std::string& id) {
  auto raw = ctx.access->read_message(id);
  if (!raw) return Failure(code_text("AI_UNAVAILABLE", raw.error()));
  if (!*raw) return Failure(code_text("NOT_FOUND", "邮件不存在"));
  return std::move(**raw);
}

std::expected<mime::ParsedMessage, std::string> parse_raw(const std::string& raw) {
  auto parsed = mime::parse_message(raw);
  if (!parsed) return Failure(code_text("PARSE", parsed.error().text()));
  return std::move(*parsed);
}

// draft_reply calls the two halves separately because it needs the raw text again for the thread
// headers.
std::expected<mime::ParsedMessage, std::string> read_parsed(ToolContext& ctx, const std::string& id) {
  auto raw = read_raw(ctx, id);
  if (!raw) return Failure(raw.error());
  return parse_raw(*raw);
}

// Lines are joined with one newline between them and none at the end; an empty range gives an
// empty string.
std::string listing(std::vector<MailSummary>::const_iterator begin, std::vector<MailSummary>::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (it != begin) out += '\n';
    out += summary_line(*it);
  }
  return out;
}

std::expected<std::string, std::string> search_mails(const Node& args, ToolContext& ctx) {
  auto rec = args.record("struct SearchMailsArgs", {"accountId", "query", "limit"}, true);
  if (!rec) return argument_failure("search_mails", rec.error());
  auto account = rec->optional<std::string>("accountId");
  if (!account) return argument_failure("search_mails", account.error());
  auto query_text = rec->optional<std::string>("query");
  if (!query_text) return argument_failure("search_mails", query_text.error());
  auto limit = rec->optional<std::uint32_t>("limit");
  if (!limit) return argument_failure("search_mails", limit.error());

  MailQuery q;
  // An absent query gives no tokens, so the search is bounded only by limit and mailbox.
  const std::string text = query_text->value_or("");
  std::size_t pos = 0;
  // Splits on Unicode white space; next_or_replacement always moves past at least one byte, so
  // invalid UTF-8 cannot stall the loop.
  while (pos < text.size()) {
    std::size_t start = pos;
    std::size_t next = pos;
    char32_t c = utf8::next_or_replacement(text, next);
    if (utf8::is_white_space(c)) {
      pos = next;
      continue;
    }
    // Rewinds to the token's first character so the inner loop scans the whole token.
    pos = start;
    while (pos < text.size()) {
      std::size_t after = pos;
      if (utf8::is_white_space(utf8::next_or_replacement(text, after))) break;
      pos = after;
    }
    std::string token = text.substr(start, pos - start);
    std::string lower = utf8::to_lower(token);
    // Prefixes are matched on the lowercased token and their values stay lowercased, while plain
    // terms keep their case: "From:Ann Report has:Attachment" gives from ["ann"], terms ["Report"]
    // and has_attachment. A bare "from:" adds an empty sender filter.
    if (lower.starts_with("from:")) q.from.push_back(lower.substr(5));
    else if (lower.starts_with("to:")) q.to.push_back(lower.substr(3));
    else if (lower.starts_with("subject:")) q.subject.push_back(lower.substr(8));
    else if (lower == "has:attachment") q.has_attachment = true;
    else q.terms.push_back(std::move(token));
  }
  // Absent limit gives 20; a given one is clamped, so 0 becomes 1 and 99 becomes 50.
  q.limit = *limit ? std::clamp<std::uint32_t>(**limit, 1, 50) : 20;
  q.mailbox = *account;

  auto found = ctx.access->query_messages(q);
  if (!found) return Failure(code_text("AI_UNAVAILABLE", found.error()));
  // The count shown is of returned entries, so it never exceeds the limit above.
  std::string body = found->empty()
                         ? std::string("(无匹配邮件)")
                         : "共 " + std::to_string(found->size()) + " 条:\n" + listing(found->begin(), found->end());
  std::string out = envelope("search_mails", body);
  // The tool event is added only after a successful query; a failure adds none.
  push_event(ctx, ToolEvent{"search_mails", "找到 " + std::to_string(found->size())});
  return out;
}

std::expected<std::string, std::string> read_mail(const Node& args, ToolContext& ctx) {
  auto rec = args.record("struct ReadMailArgs", {"messageId", "maxChars"}, true);
  if (!rec) return argument_failure("read_mail", rec.error());
  auto id = rec->required<std::string>("messageId");
  if (!id) return argument_failure("read_mail", id.error());
  auto max_chars = rec->optional<std::uint64_t>("maxChars");
  if (!max_chars) return argument_failure("read_mail", max_chars.error());

  auto message = read_parsed(ctx, *id);
  if (!message) return Failure(message.error());
  // Absent maxChars gives 4000; the value is not clamped, so 0 cuts the body to nothing and adds
  // the truncation note.
  const std::size_t limit = max_chars->value_or(kReadChars);
  std::string text = body_of(*message);
  std::string note;
  // Compares scalar counts, so a body of 4000 multibyte characters is not cut even though it holds
  // more bytes.
  if (utf8::scalar_count(text) > limit) {
    text = std::string(utf8::cut_scalars(text, limit));
    note = "(正文已截断)\n";
  }
  // Subject, sender and date lines, then the note if any, a blank line and the text; a missing
  // date shows "-".
  std::string body = "主题: " + message->subject + "\n发件人: " + message->from_name + " <" + message->from_addr +
                     ">\n日期: " + message->date.value_or("-") + "\n" + note + "\n" + text;
  return envelope("read_mail", body);
}

std::expected<std::string, std::string> unread_summary(const Node& args, ToolContext& ctx) {
  // The limit is read leniently instead of through a record: non-object arguments, a missing,
  // non-integer or negative limit keep 20; a larger value keeps its low 32 bits; the result is
  // then clamped to 1..50, e.g. 0 gives 1 and 100 gives 50.
  std::uint64_t wanted = 20;
  if (const auto& v = args.value(); v.is_object()) {
    if (auto it = v.find("limit"); it != v.end() && it->is_number_integer() &&
                                   (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      wanted = it->get<std::uint64_t>() & 0xffffffffu;
  }
  MailQuery q;
  q.limit = kUnreadWindow;
  auto found = ctx.access->query_messages(q);
  if (!found) return Failure(code_text("AI_UNAVAILABLE", found.error()));
  const std::size_t keep = std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, 50));
  std::vector<MailSummary> unread;
  for (auto& m : *found) {
    // Keeps the query's order and stops as soon as enough unread entries are collected.
    if (unread.size() == keep) break;
    if (m.unread) unread.push_back(std::move(m));
  }
  std::string body = unread.empty()
                         ? std::string("(无未读)")
                         : "未读 " + std::to_string(unread.size()) + " 条:\n" + listing(unread.begin(), unread.end());
  return envelope("unread_summary", body);
}

std::expected<std::string, std::string> thread_context(const Node& args, ToolContext& ctx) {
  auto rec = args.record("struct ThreadContextArgs", {"messageId"}, true);
  if (!rec) return argument_failure("thread_context", rec.error());
  auto id = rec->required<std::string>("messageId");
  if (!id) return argument_failure("thread_context", id.error());
  auto message = read_parsed(ctx, *id);
  if (!message) return Failure(message.error());
  std::string subject = thread_subject(message->subject);
  // An empty thread subject ends the tool before any search.
  if (subject.empty()) return envelope("thread_context", "(无主题，无线索)");
  MailQuery q;
  // The thread subject is searched as one plain term, at most 10 hits; the message itself is then
  // removed, so at most 10 others are listed, 9 when it was among the hits.
  q.terms = {subject};
  q.limit = kThreadWindow;
  auto found = ctx.access->query_messages(q);
  if (!found) return Failure(code_text("AI_UNAVAILABLE", found.error()));
  std::erase_if(*found, [&](const MailSummary& m) { return m.id == *id; });
  if (found->empty()) return envelope("thread_context", "(无其他同主题邮件)");
  return envelope("thread_context", listing(found->begin(), found->end()));
}

std::expected<std::string, std::string> draft_reply(const Node& args, ToolContext& ctx) {
  // Checked before the arguments, so on a read-only provider every call fails with the fixed text
  // whatever it carries.
  if (!ctx.access->supports_drafts()) return Failure(kReadOnlyProvider);
  auto rec = args.record("struct DraftReplyArgs", {"messageId", "body", "quotePolicy"}, true);
  if (!rec) return argument_failure("draft_reply", rec.error());
  auto id = rec->required<std::string>("messageId");
  if (!id) return argument_failure("draft_reply", id.error());
  auto given = rec->required<std::string>("body");
  if (!given) return argument_failure("draft_reply", given.error());
  auto policy = rec->optional<std::string>("quotePolicy");
  if (!policy) return argument_failure("draft_reply", policy.error());

  // The raw text is kept because reply_thread reads the thread headers from it.
  auto raw = read_raw(ctx, *id);
  if (!raw) return Failure(raw.error());
  auto message = parse_raw(*raw);
  if (!message) return Failure(message.error());
  DraftFields fields;
  fields.in_reply_to = *id;
  // The reply joins the message's thread as the composer's replies do. A message without a usable
  // identifier is still answered, only outside its thread.
  if (auto thread = mail::reply_thread(*raw); thread && *thread) fields.thread = std::move(**thread);
  fields.to = std::string(utf8::trim(message->from_addr));
  // The recipient is taken from an outside message: a draft may only ever be locked to one
  // well-formed address, never to a list a later approval could read differently.
  if (!is_single_mail_address(fields.to)) return Failure(code_text("INVALID_ARGUMENT", "原邮件发件人地址无效，无法起草回复"));
  fields.subject = "Re: " + thread_subject(message->subject);
  // Only the exact value "none" leaves out the quote; an absent or any other value appends the
  // sender's name and the first 500 scalars of the body after a blank line.
  if (*policy == std::optional<std::string>("none")) {
    fields.body = *given;
  } else {
    fields.quoted = message->from_name + ":\n" + std::string(utf8::cut_scalars(body_of(*message), kQuoteChars));
    fields.body = *given + "\n\n" + fields.quoted;
  }
  // The draft is filed under the bound mailbox and the turn's principal; created_at is the turn's
  // start, so all drafts of one turn share it.
  fields.account_id = ctx.mailbox_id;
  fields.locked_to = fields.to;
  fields.created_at = ctx.created_at;
  // A missing store and a failed save give the same text, and neither stores anything.
  if (!ctx.drafts) return Failure("Cannot save owned draft");
  auto stored = save_pending_draft(*ctx.drafts, ctx.principal, std::move(fields));
  if (!stored) return Failure("Cannot save owned draft");
  // Reports the store's lock when it returns one, else the view's recipient.
  std::string locked = stored->locked_to.value_or(stored->view.to);
  // The draft event is added only once the draft is stored.
  push_event(ctx, DraftCreatedEvent{stored->view});
  return "草稿已创建（id=" + stored->view.id + "），收件人锁定为 " + locked +
         "。已交由用户审阅后才可能发送，你的这轮回答不要声称邮件已发出。";
}

json::Value schema(std::initializer_list<std::pair<const char*, const char*>> properties,
                   std::vector<std::string> required = {}) {
  // Each property declares its type only; additionalProperties is false, and "required" appears
  // only when some name is given.
  json::Value props = json::Value::object();
  for (const auto& [name, type] : properties) props[name] = json::Value{{"type", type}};
  json::Value s{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

}  // namespace

// ---- events ----

std::string_view chat_event_kind(const ChatEvent& event) {
  // Indexed by the variant's alternative index, so the order must match ChatEvent; a new
  // alternative needs an entry here too.
  static constexpr std::string_view kinds[] = {"delta", "tool", "egress", "draftCreated", "done"};
  return kinds[event.index()];
}

json::Ordered chat_event_json(const ChatEvent& event) {
  json::Ordered o = json::Ordered::object();
  const std::string kind(chat_event_kind(event));
  // Members are inserted in alphabetical order of their keys.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, DeltaEvent>) {
          o["kind"] = kind;
          o["text"] = e.text;
        } else if constexpr (std::is_same_v<E, ToolEvent>) {
          o["kind"] = kind;
          o["name"] = e.name;
          o["summary"] = e.summary;
        } else if constexpr (std::is_same_v<E, EgressEvent>) {
          // injectedChars precedes kind here to keep the alphabetical order.
          o["injectedChars"] = e.injected_chars;
          o["kind"] = kind;
          o["readMessageIds"] = e.read_message_ids;
          o["toolCalls"] = e.tool_calls;
        } else if constexpr (std::is_same_v<E, DraftCreatedEvent>) {
          o["draft"] = draft_view_json(e.draft);
          o["kind"] = kind;
        } else {
          // This branch serves DoneEvent, the last alternative.
          o["interrupted"] = e.interrupted;
          o["kind"] = kind;
          o["text"] = e.text;
        }
      },
      event);
  return o;
}

// ---- text helpers ----

std::string summary_line(const MailSummary& m) {
  // Uses the sender's name, or the address when the name is empty; a missing date shows "-".
  return "[" + m.id + "] " + m.date.value_or("-") + " | " + (m.from_name.empty() ? m.from_addr : m.from_name) +
         " | " + m.subject + " | " + std::string(utf8::cut_scalars(m.preview, kSummaryChars));
}

namespace {

// Characters that are never part of an address even where RFC 6531 allows UTF-8: controls,
// white space, and the invisible format characters (bidirectional overrides, zero-width marks)
// that could make a text read as something else than it is.
bool refused_in_address(char32_t c) {
  // In ASCII, all controls, space and DEL are refused; 0x80 through 0x9f are the C1 controls.
  if (c < 0x80) return c <= 0x20 || c == 0x7f;
  if (c <= 0x9f) return true;
  if (utf8::is_white_space(c)) return true;
  return (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// IDNA reads these as label separators too.
bool is_label_dot(char32_t c) { return c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61; }

}  // namespace

bool is_single_mail_address(std::string_view a) {
  // Empty text, more than 320 bytes or invalid UTF-8 is refused outright.
  if (a.empty() || a.size() > 320 || !utf8::is_valid(a)) return false;
  const std::size_t at = a.find('@');
  // Exactly one '@', neither first nor last: "@b", "a@" and "a@b@c" are refused.
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size() || a.find('@', at + 1) != std::string_view::npos)
    return false;
  // One unquoted addr-spec: no character that quotes, groups, lists or comments.
  for (std::size_t i = 0; i < a.size();) {
    char32_t c = utf8::next_or_replacement(a, i);
    if (refused_in_address(c)) return false;
    // These ASCII characters are refused anywhere, so quoted local parts and bracketed domain
    // literals never pass.
    if (c < 0x80 && std::string_view(",;<>()[]\"\\:").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // Every domain label holds something (ASCII, A-labels and UTF-8 U-labels alike).
  std::string_view domain = a.substr(at + 1);
  bool label_empty = true;
  for (std::size_t i = 0; i < domain.size();) {
    char32_t c = utf8::next_or_replacement(domain, i);
    if (is_label_dot(c)) {
      if (label_empty) return false;
      label_empty = true;
    } else {
      label_empty = false;
    }
  }
  // Refuses a domain whose last label is empty.
  return !label_empty;
}

// ---- tracked access ----

void TrackedMailAccess::record(const std::string& id) {
  // The set makes each id count once; the vector keeps first-seen order.
  auto locked = ids_.lock();  // a marked list keeps recording
  if (locked.guard->seen.insert(id).second) locked.guard->order.push_back(id);
}

std::expected<std::vector<MailSummary>, std::string> TrackedMailAccess::query_messages(const MailQuery& query) {
  // Every listed id counts as seen even if never read; a failed query records nothing.
  auto found = inner_->query_messages(query);
  if (found)
    for (const auto& m : *found) record(m.id);
  return found;
}

std::expected<std::optional<std::string>, std::string> TrackedMailAccess::read_message(const std::string& message_id) {
  auto raw = inner_->read_message(message_id);
  // Only a message actually found is recorded; a failed or absent read is not.
  if (raw && *raw) record(message_id);
  return raw;
}

std::vector<std::string> TrackedMailAccess::read_ids() {
  auto [ids, marked] = ids_.lock();
  if (marked) return {};
  // Returns a copy, so later recording does not change the caller's list.
  return ids->order;
}

// ---- declarations and dispatch ----

std::vector<ToolSpec> tool_declarations() {
  // The order is fixed; argument checking happens in the handlers, not through these schemas.
  return {
      {"search_mails", "Search the mailbox by keyword/date filters; returns a summary list.",
       schema({{"query", "string"}, {"limit", "integer"}})},
      {"read_mail", "Read one message's content by messageId.", schema({{"messageId", "string"}}, {"messageId"})},
      {"list_folders", "List mailbox folders.", schema({})},
      {"unread_summary", "Summarize recent unread messages.", schema({{"limit", "integer"}})},
      {"thread_context", "Fetch the full thread around a message for context.",
       schema({{"messageId", "string"}}, {"messageId"})},
      {"draft_reply", "Prepare a reply draft for explicit user review; never sends.",
       schema({{"messageId", "string"}, {"body", "string"}}, {"messageId", "body"})},
  };
}

std::expected<std::string, std::string> dispatch_tool(std::string_view name, const Node& arguments,
                                                      ToolContext& context) {
  if (name == "search_mails") return search_mails(arguments, context);
  if (name == "read_mail") return read_mail(arguments, context);
  // list_folders answers with a fixed text and never touches the mailbox.
  if (name == "list_folders") return envelope("list_folders", "(本版本请用 search_mails / unread_summary)");
  if (name == "unread_summary") return unread_summary(arguments, context);
  if (name == "thread_context") return thread_context(arguments, context);
  if (name == "draft_reply") return draft_reply(arguments, context);
  // An unknown name is a failed call, still counted by the dispatcher.
  return Failure("未知工具 " + std::string(name));
}

corehost::DomainDispatcher tool_dispatcher(ToolContext& context) {
  // Captures the context by reference, so the dispatcher must not outlive the turn's context.
  return [&context](const std::string& tool, const json::Value& arguments) {
    // Counted before dispatch, so failed calls and unknown names count as calls too.
    add(context.tool_calls, 1);
    auto out = dispatch_tool(tool, Node(arguments), context);
    if (!out) return corehost::ToolOutcome{corehost::ToolOutcome::Kind::Failed, {}, std::move(out.error())};
    // Adds the byte size of the whole success text, envelope included; failures add nothing.
    add(context.injected_chars, out->size());
    return corehost::ToolOutcome{corehost::ToolOutcome::Kind::Succeeded, json::Value(std::move(*out)), {}};
  };
}

}  // namespace vyr::ai
