/*
 * Creates the desktop sign-in flow, builds its status path and completes the sign-in.
 * `complete_desktop_login` polls the status with a growing delay until it reports a ticket. It
 * then exchanges the ticket for tokens under the refresh lock, saves the new session before
 * putting it in the session slot, asks the service to confirm the identity and installs the
 * reloaded persisted copy. Every failure after polling returns without a report.
 */
#include "mail-ai/account/desktop_login.hpp"

#include <cstdlib>

#include "mail-ai/account/reply_fields.hpp"

namespace vyr::ai {

namespace {

using reply::blank;
using reply::string_member;

// A task without a cancel flag is never cancelled.
bool cancelled(const LoginTask& t) { return t.cancel && t.cancel->load(); }

}  // namespace

std::expected<LoginFlow, AiError> create_login_flow(const AccountContext& context) {
  auto reply = account_post_json(context, "/api/v1/auth/desktop/flows", json::Value{{"client", "vyr-mail"}});
  if (!reply) return std::unexpected(reply.error());
  const std::string* id = string_member(*reply, "flow_id");
  if (!id) return std::unexpected(AiError{"PROTOCOL_ERROR", "create flow: missing flow_id"});
  const std::string* url = string_member(*reply, "login_url");
  if (!url) return std::unexpected(AiError{"PROTOCOL_ERROR", "create flow: missing login_url"});
  // Only a whole number that fits a signed 64-bit value replaces 600: 900 gives 900 and -5 gives
  // -5, while 1.5 or 2^63 keeps 600.
  std::int64_t lifetime = 600;
  if (auto e = reply->find("expires_in"); e != reply->end()) {
    if (e->is_number_unsigned() && e->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
      lifetime = static_cast<std::int64_t>(e->get<std::uint64_t>());
    else if (e->is_number_integer() && !e->is_number_unsigned())
      lifetime = e->get<std::int64_t>();
  }
  // now_secs is never negative, so the cast keeps its value; the negative lifetime -5 adds 0, and
  // a sum past UINT64_MAX is clamped to UINT64_MAX.
  auto now = static_cast<std::uint64_t>(context.now_secs());
  auto add = static_cast<std::uint64_t>(std::max<std::int64_t>(lifetime, 0));
  std::uint64_t deadline = add > UINT64_MAX - now ? UINT64_MAX : now + add;
  return LoginFlow{*id, *url, lifetime, deadline};
}

std::string flow_status_path(std::string_view flow_id) {
  static const char* hex = "0123456789ABCDEF";
  std::string path = "/api/v1/auth/desktop/flows/";
  // Bytes go out one at a time, so "a b/" becomes "a%20b%2F" and a multi-byte UTF-8 character
  // becomes one escape per byte.
  for (char ch : flow_id) {
    // Unsigned, so a byte such as 0xC3 indexes the table by nibbles and yields "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      path.push_back(ch);
    } else {
      path.push_back('%');
      path.push_back(hex[c >> 4]);
      path.push_back(hex[c & 15]);
    }
  }
  return path;
}

std::string login_device_name() {
  const char* h = std::getenv("HOSTNAME");
  if (h && utf8::is_valid(h) && !blank(h)) return h;
  return "VYR Mail";
}

void complete_desktop_login(const LoginTask& task) {
  const AccountContext& account = *task.account;
  std::uint32_t attempt = 0;
  std::string ticket;
  for (;;) {
    // The deadline is tested before each sleep, and cancellation again after it, so a cancel
    // during the sleep skips the poll.
    if (cancelled(task) || static_cast<std::uint64_t>(account.now_secs()) >= task.deadline) return;
    // The delays run 2, 3, 4 and 5 seconds, then stay at 5; attempt stops at UINT32_MAX instead of
    // wrapping back to short delays.
    task.sleeper->sleep_for(std::chrono::seconds(std::min<std::uint32_t>(attempt, 3) + 2));
    if (attempt < UINT32_MAX) ++attempt;
    if (cancelled(task)) return;
    auto status = account_get_json(account, flow_status_path(task.flow_id));
    // A failed status request does not end the flow; polling goes on until the deadline or a
    // cancel.
    if (!status) continue;
    const std::string* state = string_member(*status, "status");
    const std::string* t = string_member(*status, "ticket");
    // Only "completed" with a string ticket ends polling; any other status keeps polling.
    if (state && *state == "completed" && t) {
      ticket = *t;
      break;
    }
  }

  // Held from the exchange until the final install, so other holders of this lock wait until the
  // new session is in place. Cancellation is checked again because waiting here can take time.
  std::lock_guard refreshing(*task.refresh_lock);
  if (cancelled(task)) return;
  auto reply = account_post_json(account, "/api/v1/auth/desktop/ticket-exchange",
                                 json::Value{{"flow_id", task.flow_id}, {"ticket", ticket}, {"device_name", login_device_name()}});
  if (!reply) return;
  const std::string* access = string_member(*reply, "access_token");
  const std::string* refresh = string_member(*reply, "refresh_token");
  // A blank token would install a session nothing can use: the exchange counts as failed.
  if (!access || blank(*access) || !refresh || blank(*refresh)) return;
  const std::string* device = string_member(*reply, "device_id");
  const std::string* email = string_member(*reply, "email");
  AccountSession fresh{*access, *refresh, device ? *device : "", "", email ? *email : ""};
  // Saved before it is installed: a failed save leaves the session in memory untouched.
  if (!save_stored_session(account, fresh)) return;
  {
    auto [guard, marked] = task.session->lock();
    // A slot whose lock reports marked is left unchanged.
    if (!marked) *guard = fresh;
  }
  (void)fetch_account_me(account, fresh);
  {
    AccountSession reloaded = load_matching_session(account, fresh);
    auto [guard, marked] = task.session->lock();
    if (!marked) *guard = std::move(reloaded);
  }
  // Reached only after a successful exchange and save; every early return skips it.
  if (task.on_signed_in) task.on_signed_in();
}

}  // namespace vyr::ai
