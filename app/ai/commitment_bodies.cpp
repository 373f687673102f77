/*
 * Finds and handles commitments in mail threads. `ai_extract_commitments` gathers up to ten parsed
 * messages of one thread that the contact sent or received, asks the assistant on a host task to
 * extract commitments, and checks that each one names a thread message and the same contact. It
 * then stores them inside the mailbox scope guard's commit. `ai_commitment_action` marks a stored
 * commitment done or dismissed, or turns its due hint into a calendar event linked back to it. Ids
 * are FNV-1a hashes of fields, so finding the same commitment again maps to the same row and
 * event.
 */
#include "app/ai/commitment_bodies.hpp"

#include <algorithm>

#include "app/ai/body_helpers.hpp"
#include "app/ai/host_task.hpp"
#include "app/state.hpp"
#include "libs/common/ascii.hpp"
#include "libs/common/clock.hpp"
#include "libs/common/fnv1a.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/ics/ics_time.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {

json::Ordered commitment_to_json(const store::Commitment& c) {
  json::Ordered o = json::Ordered::object();
  o["id"] = c.id;
  o["contactAddr"] = c.contact_addr;
  o["messageId"] = c.message_id;
  o["who"] = c.who;
  o["what"] = c.what;
  o["dueHint"] = c.due_hint;
  o["confidence"] = c.confidence;
  o["createdAt"] = c.created_at;
  o["derivedEventId"] = c.derived_event_id;
  return o;
}

namespace commitments {
namespace {

constexpr std::size_t kThreadLimit = 10;

CommandResponse fail(AppError e) { return CommandResponse::failure(std::move(e)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

// The bare addresses of a recipient list ("Ann <ann@x.com>, bob@y.com").
std::vector<std::string_view> list_addresses(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // A trailing comma or an empty item trims to empty and is dropped. A '<' with no closing '>'
  // keeps the rest of the item.
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (const auto lt = item.find('<'); lt != std::string_view::npos) {
      const auto gt = item.find('>', lt);
      item = item.substr(lt + 1, gt == std::string_view::npos ? item.npos : gt - lt - 1);
    }
    item = utf8::trim(item);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool parse_number(std::string_view s, std::size_t min_digits, std::size_t max_digits, unsigned& out) {
  // Only plain digits are accepted, with no sign. With at most 4 digits, the value cannot
  // overflow.
  if (s.size() < min_digits || s.size() > max_digits) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

std::optional<ics::CivilDate> parse_date(std::string_view s, char sep) {
  const auto a = s.find(sep);
  const auto b = a == std::string_view::npos ? a : s.find(sep, a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  unsigned y = 0, m = 0, d = 0;
  // The year must have exactly four digits, and the month and day one or two.
  if (!parse_number(s.substr(0, a), 4, 4, y) || !parse_number(s.substr(a + 1, b - a - 1), 1, 2, m) ||
      !parse_number(s.substr(b + 1), 1, 2, d))
    return std::nullopt;
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  const ics::CivilDate date{static_cast<int>(y), m, d};
  // A day beyond the month's end does not round-trip.
  if (ics::civil_from_days(ics::days_from_civil(date)) != date) return std::nullopt;
  return date;
}

std::optional<std::int64_t> local_instant(const ics::CivilDateTime& dt) {
  const auto offset = ics::local_offset_for("", dt);
  if (!offset) return std::nullopt;  // a wall time the clocks skip
  // The offset is subtracted from the wall-clock seconds. For example, an offset of +28800 turns
  // 14:00 local time into 06:00 UTC.
  return ics::utc_seconds(dt) - *offset;
}

}  // namespace

std::string commitment_id(const store::Commitment& c) {
  // The same contact, message and text always give the same id, so a commitment found again
  // updates its row.
  return fnv1a_fields_id("cm-", {c.contact_addr, c.message_id, c.what});
}

// The event id depends only on the commitment id, so scheduling the same commitment twice writes
// the same event.
std::string derived_event_id(std::string_view commitment_id) { return Fnv1a64().feed(commitment_id).id("ev-"); }

std::optional<std::int64_t> parse_due_hint(std::string_view hint) {
  hint = utf8::trim(hint);
  if (hint.empty()) return std::nullopt;
  // A date with a time accepts only '-' dates. The hour takes 1 or 2 digits and the minute exactly
  // 2. For example, "2026-03-05 14:00" is accepted and "2026-03-05 14:5" is not.
  if (const auto space = hint.find(' '); space != std::string_view::npos) {
    const auto date = parse_date(hint.substr(0, space), '-');
    const std::string_view time = hint.substr(space + 1);
    const auto colon = time.find(':');
    unsigned h = 0, mi = 0;
    if (!date || colon == std::string_view::npos || !parse_number(time.substr(0, colon), 1, 2, h) ||
        !parse_number(time.substr(colon + 1), 2, 2, mi) || h > 23 || mi > 59)
      return std::nullopt;
    return local_instant({*date, h, mi, 0});
  }
  auto date = parse_date(hint, '-');
  if (!date) date = parse_date(hint, '/');
  if (!date) return std::nullopt;
  // A date alone, with '-' or '/', is placed at 09:00 local time.
  return local_instant({*date, 9, 0, 0});
}

std::string strip_tags(std::string_view html) {
  std::string out;
  std::size_t depth = 0;
  for (char c : html) {
    if (c == '<') ++depth;
    else if (c == '>') depth = depth ? depth - 1 : 0;
    else if (depth == 0) out += c;
  }
  return out;
}

MailResult<std::vector<ai::ThreadMessage>> gather_thread(store::Connection& conn, std::string_view account_id,
                                                         std::string_view addr, std::string_view thread_key) {
  // Both the key and the contact are trimmed and lowercased before the candidate query.
  const std::string key = ascii_lower(utf8::trim(thread_key));
  const std::string contact = ascii_lower(utf8::trim(addr));
  auto rows = store::thread_candidates(conn, account_id, key, contact);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ai::ThreadMessage> out;
  std::size_t taken = 0;
  for (const auto& row : *rows) {
    bool party = ascii::iequals(utf8::trim(row.from_addr), contact);
    // A row counts when the contact is its sender or any of its bare recipient addresses, compared
    // without case.
    for (auto a : list_addresses(row.to_addr)) party = party || ascii::iequals(a, contact);
    if (!party) continue;
    // The counter rises before the raw body is read. A qualifying message that is missing or fails
    // to parse still uses one of the ten places.
    if (++taken > kThreadLimit) break;
    auto raw = store::get_message_raw(conn, row.id);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) continue;
    auto parsed = mime::parse_message(std::string_view(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size()));
    if (!parsed) continue;
    auto mine = store::sent_by_account_owner(conn, row.id);
    if (!mine) return std::unexpected(mine.error());
    ai::ThreadMessage m;
    m.id = row.id;
    m.date = parsed->date.value_or("");
    m.from_me = *mine;
    // Plain text is preferred; otherwise the HTML has its tags stripped. The result is then cut to
    // `kThreadBodyChars` scalars.
    const std::string body = parsed->text ? *parsed->text : strip_tags(parsed->html.value_or(""));
    m.body = std::string(utf8::cut_scalars(body, ai::kThreadBodyChars));
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<std::vector<store::Commitment>, AiError> upsert_commitments(store::StoreMutex& store,
                                                                          const std::vector<store::Commitment>& found,
                                                                          std::int64_t now) {
  auto [guard, marked] = store.lock();
  if (marked) return std::unexpected(AiError{"INTERNAL", "storage lock"});
  std::vector<store::Commitment> out;
  for (store::Commitment c : found) {
    // Each found commitment gets a fresh id, pending status, no event link and the current time
    // before the upsert.
    c.id = commitment_id(c);
    c.status = "pending";
    c.derived_event_id.clear();
    c.created_at = now < 0 ? 0 : now;
    // A commitment whose write fails is left out of the answer without failing the others.
    if (!store::upsert_commitment(*guard, c)) continue;
    // The row as stored: a commitment found again answers its kept event link and first time.
    if (auto stored = store::get_commitment(*guard, c.id); stored && *stored) c = **stored;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<Action> action_from_name(std::string_view name) {
  // Accepts both the lower-case and capitalised form of each action name.
  if (name == "toSchedule" || name == "ToSchedule") return Action::ToSchedule;
  if (name == "done" || name == "Done") return Action::Done;
  if (name == "dismiss" || name == "Dismiss") return Action::Dismiss;
  return std::nullopt;
}

CommandResponse commitment_action(store::StoreMutex& store, const std::string& id, Action action) {
  auto [guard, marked] = store.lock();
  if (marked) return fail(store::store_busy_app_error());
  auto found = store::get_commitment(*guard, id);
  if (!found || !*found) return fail(AppError{"NOT_FOUND", "承诺不存在"});
  store::Commitment c = **found;
  switch (action) {
    // The status write result is ignored, and the existing event link is kept.
    case Action::Done: (void)store::update_commitment_status(*guard, c.id, "done", c.derived_event_id); break;
    case Action::Dismiss: (void)store::update_commitment_status(*guard, c.id, "dismissed", c.derived_event_id); break;
    case Action::ToSchedule: {
      // An event at 1970 would never be listed: without a readable due time nothing is scheduled.
      const auto due = parse_due_hint(c.due_hint);
      if (!due)
        return fail(AppError{"INVALID_ARGUMENT",
                             "无法识别截止时间，请先写明具体日期（如 2026-03-05 或 2026-03-05 14:00）"});
      store::CalendarEvent e;
      e.id = derived_event_id(c.id);
      e.title = (c.who == "me" ? "我承诺：" : "待跟进：") + c.what;
      e.start_at = *due;
      // The event lasts one hour from the due time, with a 15-minute reminder. It is unconfirmed
      // and approximate.
      e.end_at = *due + 3600;
      e.all_day = false;
      e.description = c.what;
      e.source = "llm";
      e.source_message = c.message_id;
      e.confidence = c.confidence;
      e.confirmed = false;
      e.remind_minutes = 15;
      e.muted = false;
      e.approximate = true;
      e.created_at = c.created_at < 0 ? 0 : c.created_at;
      // The event is written before the status changes, so a failed event write leaves the
      // commitment's status as it was.
      if (auto w = store::upsert_event(*guard, e); !w) return fail(app_error_from_mail(w.error()));
      (void)store::update_commitment_status(*guard, c.id, "scheduled", e.id);
      c.derived_event_id = e.id;
      break;
    }
  }
  return CommandResponse::success(commitment_to_json(c));
}

}  // namespace commitments

namespace {

using Found = std::vector<store::Commitment>;

asio::awaitable<void> extract(std::shared_ptr<AppState> state, std::shared_ptr<ai::MailboxScopeGuard> guard,
                              std::string addr, std::vector<ai::ThreadMessage> thread, Responder r) {
  auto scope = guard->scope();
  if (!scope) {
    r.resolve(CommandResponse::failure(redact_error_message(scope.error())));
    co_return;
  }
  std::shared_ptr<AssistantHooks> hooks = state->assistant;
  // Named before the await: a temporary inside a co_await expression is not safe with every compiler.
  ai::Scope initiating = *scope;
  auto job = [hooks, addr, thread, initiating] { return hooks->extract_commitments(addr, thread, initiating); };
  auto found = co_await run_host_task<Found>(std::move(job));
  if (!found) {
    r.resolve(CommandResponse::failure(redact_error_message(found.error())));
    co_return;
  }
  if (found->empty()) {
    r.resolve(CommandResponse::success(json::Ordered::array()));
    co_return;
  }
  for (const auto& c : *found) {
    // Every commitment must come from a gathered message and name the requested contact. One
    // mismatch fails the whole answer, and nothing is stored.
    const bool in_thread = std::ranges::any_of(thread, [&](const ai::ThreadMessage& m) { return m.id == c.message_id; });
    if (!in_thread || !ascii::iequals(c.contact_addr, addr)) {
      r.resolve(CommandResponse::failure({"AI_SCOPE_DENIED", "Commitment source mismatch"}));
      co_return;
    }
  }
  Found stored;
  // The write runs inside the guard's commit; the empty Value only signals success, and the rows
  // go out through `stored`.
  auto committed = guard->commit([&]() -> std::expected<json::Value, AiError> {
    auto written = commitments::upsert_commitments(state->store, *found, std::max<std::int64_t>(0, Clock::system().now_seconds()));
    if (!written) return std::unexpected(written.error());
    stored = std::move(*written);
    return json::Value();
  });
  if (!committed) {
    r.resolve(CommandResponse::failure(redact_error_message(committed.error())));
    co_return;
  }
  json::Ordered list = json::Ordered::array();
  for (const auto& c : stored) list.push_back(commitment_to_json(c));
  r.resolve(CommandResponse::success(std::move(list)));
}

}  // namespace

std::optional<CommandBody> commitment_command_body(std::string_view command) {
  if (command == "ai_extract_commitments") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      const std::string addr(utf8::trim(a.text("addr")));
      // The thread key only has to be non-blank here; `gather_thread` trims and lowercases it
      // itself.
      if (addr.empty() || utf8::trim(a.text("threadKey")).empty())
        return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "地址与线程键不能为空"}));
      if (!a.state->assistant)
        return r.resolve(CommandResponse::failure(ai_body::no_assistant()));
      // The scope guard is obtained before the store is read, so a refused mailbox costs no store
      // work.
      auto guard = a.state->assistant->mailbox_scope(a.text("accountId"));
      if (!guard) return r.resolve(CommandResponse::failure(redact_error_message(guard.error())));
      std::optional<MailResult<std::vector<ai::ThreadMessage>>> gathered;
      {
        // The lock covers only the gathering; it is released before the coroutine is spawned.
        auto [conn, marked] = a.state->store.lock();
        if (marked) return r.resolve(CommandResponse::failure(store::store_busy_app_error()));
        gathered = commitments::gather_thread(*conn, a.text("accountId"), a.text("addr"), a.text("threadKey"));
      }
      auto& thread = *gathered;
      if (!thread) return r.resolve(CommandResponse::failure({"STORAGE", thread.error().to_string()}));
      // A thread where the contact took no part answers an empty list without calling the
      // assistant.
      if (thread->empty()) return r.resolve(CommandResponse::success(json::Ordered::array()));
      Runtime::shared().spawn(extract(a.state, std::move(*guard), addr, std::move(*thread), std::move(r)));
    });
  }
  if (command == "ai_commitment_action") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      const json::Value* v = a.value("action");
      // A non-string or unknown action fails before the store is locked.
      const auto action = v && v->is_string() ? commitments::action_from_name(v->get<std::string>()) : std::nullopt;
      if (!action) return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "unknown action"}));
      // A missing id reads as text that matches no row and so answers NOT_FOUND.
      r.resolve(commitments::commitment_action(a.state->store, a.text("id"), *action));
    });
  }
  return std::nullopt;
}

}  // namespace vyr
