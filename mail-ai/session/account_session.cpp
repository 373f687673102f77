/*
 * Implements the assistant hooks' account operations on top of the account module: sign-in start
 * and cancel, sign-out, the identity fetch and the throttled usage ping. Each operation copies
 * what it needs out of the session slot under its lock and does the network work on the copy,
 * writing any rotated tokens back afterwards. Sign-in start and sign-out advance the execution
 * epoch first, so work begun under the old identity sees the change. The pending flow's cancel
 * flag is shared between the login slot and the detached sign-in task, which lets cancel and
 * sign-out stop a task already running.
 */
#include "mail-ai/session/account_session.hpp"

#include "mail-ai/account/desktop_login.hpp"
#include "mail-ai/account/reply_fields.hpp"

namespace vyr::ai {

namespace {

// The error every operation answers when a slot's lock comes back marked.
AiError lock_error() { return AiError{"INTERNAL", "lock"}; }

// Copies the member only when reply::string_member finds it; otherwise the field stays absent and
// serialises as null.
std::optional<std::string> optional_text(const json::Value& reply, std::string_view name) {
  const std::string* s = reply::string_member(reply, name);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

json::Ordered nullable(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

// Drops a dictation that is recording or finishing: its capture stops with its channels.
void empty_voice_slot(AccountState& state) {
  // Without a voice slot, or when its lock is marked, the dictation is left untouched.
  if (!state.voice) return;
  auto [value, marked] = state.voice->lock();
  if (!marked) value->state = std::monostate{};
}

// Sets the cancel flag of the pending flow; the slot itself is left as it is.
void cancel_pending_flag(AccountState& state) {
  // The slot is not cleared here, so start_login can put the new flow in place afterwards with its
  // own short lock.
  auto [pending, marked] = state.pending.lock();
  if (!marked && pending->cancel) pending->cancel->store(true);
}

// A missing spawner counts as a failed start, the same as a spawner that refuses the job.
bool spawn_detached(const AccountState& state, std::function<void()> job) {
  return state.spawn && state.spawn(std::move(job));
}

// The ping: one POST with the copied token; on an unauthorised answer one refresh, only when the
// account lock is free and the session still holds that token, then one more POST.
void product_activity_task(const AccountHost& h, const std::string& token, const std::string& url,
                           const json::Value& body) {
  // The token was copied when the ping was spawned; if a sign-out or rotation replaced the session
  // in the meantime, nothing is sent.
  const auto& slot = h.session;
  {
    auto [session, marked] = slot->lock();
    if (marked || !*session || (*session)->access_token != token) return;
  }
  auto bearer = [](const std::string& t) { return Headers{{"Authorization", "Bearer " + t}}; };
  auto first = h.activity_transport->post_json(url, bearer(token), body);
  // A success, or any failure other than Unauthorized, ends the task without a retry.
  if (first || first.error().kind != AccountApiError::Kind::Unauthorized) return;

  // try_to_lock: a refresh or sign-in already holding the account lock makes the ping give up
  // instead of waiting behind it.
  std::unique_lock account(*h.account_lock, std::try_to_lock);
  if (!account.owns_lock()) return;
  AccountSession copy;
  {
    auto [session, marked] = slot->lock();
    // The token is checked again under the account lock, because another holder may have rotated
    // it before this task got the lock.
    if (marked || !*session || (*session)->access_token != token) return;
    copy = **session;
  }
  auto pair = refresh_account_tokens(*h.account, *h.account->transport, copy.refresh_token);
  if (!pair) return;
  auto rotated = save_rotated_tokens(*h.account, copy, std::move(*pair));
  if (!rotated) return;
  {
    auto [session, marked] = slot->lock();
    // The rotated session is already saved by save_rotated_tokens; a marked slot only skips the
    // copy in memory.
    if (!marked) *session = *rotated;
  }
  // The lock is released before the second POST, so the network call does not hold up sign-in or
  // refresh. The POST's result is ignored.
  account.unlock();
  (void)h.activity_transport->post_json(url, bearer(rotated->access_token), body);
}

}  // namespace

json::Ordered AccountProfile::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["email_bound"] = email_bound;
  o["portal_url"] = nullable(portal_url);
  o["email"] = nullable(email);
  o["display_name"] = nullable(display_name);
  o["avatar_url"] = nullable(avatar_url);
  return o;
}

json::Ordered LoginStart::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["loginUrl"] = login_url;
  o["expiresIn"] = expires_in;
  return o;
}

AccountProfile profile_from_reply(const json::Value& reply) {
  AccountProfile p;
  if (!reply.is_object()) return p;
  // A missing or non-boolean "email_bound" leaves the default false; a non-object reply yields an
  // all-default profile.
  if (auto b = reply.find("email_bound"); b != reply.end() && b->is_boolean()) p.email_bound = b->get<bool>();
  p.portal_url = optional_text(reply, "portal_url");
  p.email = optional_text(reply, "email");
  p.display_name = optional_text(reply, "display_name");
  p.avatar_url = optional_text(reply, "avatar_url");
  return p;
}

std::expected<LoginStart, AiError> start_login(const AccountHost& h) {
  // Work begun under the previous identity is revoked before anything else, whatever follows.
  bump_execution_epoch(*h.control);
  // Dictation and the previous flow are dropped before the new flow is created, so they are gone
  // even when creation fails.
  empty_voice_slot(*h.state);
  cancel_pending_flag(*h.state);

  auto flow = create_login_flow(*h.account);
  if (!flow) return std::unexpected(flow.error());

  // The same flag goes into the login slot and the task: cancel_login sets it through the slot and
  // the task reads it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto [pending, marked] = h.state->pending.lock();
    if (marked) return std::unexpected(lock_error());
    *pending = PendingLogin{cancel, flow->deadline};
  }
  LoginTask task;
  task.flow_id = flow->flow_id;
  task.cancel = cancel;
  task.deadline = flow->deadline;
  task.account = h.account;
  task.session = h.session;
  task.refresh_lock = h.account_lock;
  task.sleeper = h.state->sleeper;
  // The task advances the epoch a second time once the sign-in completes, so work started during
  // the flow is revoked as well.
  task.on_signed_in = [control = h.control] { bump_execution_epoch(*control); };
  (void)spawn_detached(*h.state, [task = std::move(task)] { complete_desktop_login(task); });
  // The URL is answered even when the spawner refused the task; the result of the spawn is
  // discarded.
  return LoginStart{flow->login_url, flow->expires_in};
}

void cancel_login(const AccountHost& h) {
  // The flag is set before the slot is emptied: the running task keeps its own pointer to the
  // flag, so it still sees the cancel after the slot forgets the flow.
  cancel_pending_flag(*h.state);
  auto [pending, marked] = h.state->pending.lock();
  if (!marked) *pending = PendingLogin{};
}

std::expected<void, AiError> sign_out(const AccountHost& h) {
  bump_execution_epoch(*h.control);
  empty_voice_slot(*h.state);
  // The account lock is held while the flow is cancelled and the session is emptied. The refresh
  // paths shown here take the same lock, so none of them is running during these steps.
  std::lock_guard account(*h.account_lock);
  cancel_login(h);
  {
    auto [session, marked] = h.session->lock();
    if (marked) return std::unexpected(lock_error());
    session->reset();
  }
  // A stored session left behind would sign the user in again at the next start: a refused
  // deletion is reported rather than answered as a completed sign-out.
  if (!h.account->credentials) return {};
  if (auto removed = h.account->credentials->remove(session_key(*h.account)); !removed)
    return std::unexpected(AiError{"AI_UNAVAILABLE", "已退出登录，但钥匙串中的登录会话未能删除：" + removed.error()});
  return {};
}

std::expected<AccountProfile, AiError> fetch_profile(const AccountHost& h) {
  std::lock_guard account(*h.account_lock);
  AccountSession copy;
  {
    auto [session, marked] = h.session->lock();
    // A missing session and a marked slot both answer NEEDS_REAUTH.
    if (marked || !*session) return std::unexpected(AiError{"NEEDS_REAUTH", "请重新登录"});
    copy = **session;
  }
  // Only the account lock is held during the request; the slot lock was released once the session
  // was copied.
  auto reply = fetch_account_me(*h.account, copy);
  if (!reply) return std::unexpected(AiError{"AI_ACCOUNT", reply.error().code + ": " + reply.error().message});
  // The identity request may have rotated the tokens: the stored copy carries them into memory.
  if (auto stored = load_stored_session(*h.account)) {
    auto [session, marked] = h.session->lock();
    if (marked) return std::unexpected(lock_error());
    *session = std::move(*stored);
  }
  return profile_from_reply(*reply);
}

void ping_product_activity(const AccountHost& h, const std::string& channel, const std::string& platform,
                           const std::string& version) {
  // Any channel other than these three sends nothing.
  if (channel != "dev" && channel != "beta" && channel != "stable") return;
  if (!h.state->spawn || !h.activity_transport) return;
  std::string token;
  {
    auto [session, marked] = h.session->lock();
    if (marked || !*session) return;
    token = (*session)->access_token;
  }
  {
    auto [last, marked] = h.state->activity.lock();
    if (marked) return;
    auto now = h.account->clock->monotonic();
    // duration_cast truncates: with the last ping at 0 s, a call at 59.9 s gives 59 and is
    // skipped, while one at 60.0 s gives 60 and records the new time.
    if (*last && std::chrono::duration_cast<std::chrono::seconds>(now - **last).count() <= 59) return;
    *last = now;
  }
  json::Value body{{"channel", channel}, {"platform", platform}, {"version", version}};
  std::string url = h.account->origin + "/api/v1/me/product-activity/mail";
  AccountHost detached = h;
  // State is valid only while an operation runs, so the detached copy drops it; the task uses only
  // the shared members.
  detached.state = nullptr;
  (void)spawn_detached(*h.state, [detached, token = std::move(token), url = std::move(url), body = std::move(body)] {
    product_activity_task(detached, token, url, body);
  });
}

}  // namespace vyr::ai
