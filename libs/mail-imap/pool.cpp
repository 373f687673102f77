/*
 * Keeps one logged-in IMAP client per account id and runs each backend operation against it on the
 * runtime's blocking pool. A login takes a route snapshot, connects, authenticates and then
 * installs the client under the single pool mutex, replacing any earlier session. Most operations
 * go through with_session, which holds that mutex for the whole IMAP exchange, drops a proxied
 * session whose route generation is out of date, and drains a FETCH sent ahead unless the body is
 * a message fetch. The async wrappers copy the pool handle, which shares State, into the task.
 * Ending a session marks the account in a separate counted set, which a waiting IDLE polls so that
 * it stops early.
 */
#include "libs/mail-imap/pool.hpp"

#include <csignal>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>

#include "libs/common/ascii.hpp"
#include "libs/common/base64.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/common/runtime.hpp"

#include "libs/mail-imap/mail_network.hpp"

namespace vyr::imap {

namespace {

// The settings a session logged in with: a configuration that differs in any of them needs a
// session of its own.
struct LoginKey {
  std::string host;
  std::uint16_t port = 0;
  TlsMode tls = TlsMode::Ssl;
  std::string email;  // the account's address, its login name
  bool oauth = false;

  // Exact comparison of every field, host included, so any change to these settings means a fresh
  // login.
  bool serves(const AccountConfig& c) const {
    return host == c.imap_host && port == c.imap_port && tls == c.imap_tls && email == c.email &&
           oauth == (c.auth_method == AuthMethod::OAuth2);
  }
};

// One account's live connection and the route it was opened on; route_generation stays 0 for a
// direct session, so only proxy sessions can go stale.
struct ImapSession {
  RouteKind route_kind = RouteKind::Direct;
  std::uint64_t route_generation = 0;
  std::unique_ptr<ImapClient> client;
  LoginKey key;
};

// Both are compared case-insensitively in login_with_rules, and together they select the two-try
// iCloud login.
constexpr std::string_view kICloudHost = "imap.mail.me.com";
constexpr std::string_view kICloudDomain = "icloud.com";

// What any operation returns for an account with no entry, including one just dropped for a stale
// route.
MailError session_missing() { return MailError::NotFound("session not established; call login first"); }
// Returned when a proxy session's generation no longer matches the network layer's current one.
MailError route_changed() { return MailError::Network("IMAP network route changed during operation"); }

// A server challenge only has to decode as base64; its decoded content is not used.
bool base64_valid(std::string_view s) { return base64_decode(s).has_value(); }

}  // namespace

// Shared through a shared_ptr by every copy of ImapPool, so the copies captured by the async tasks
// see the same sessions and settings.
struct ImapPool::State {
  // Lock order: this mutex first, then the network settings lock (read by route_generation).
  MarkedMutex<std::unordered_map<std::string, ImapSession>> sessions;
  // Source of route snapshots, the live proxy generation and TCP connects; the default constructor
  // supplies MailNetworkAccess.
  std::shared_ptr<NetworkAccess> net;
  PoolOptions options;
  // Accounts whose session is being ended: an IDLE on it stops waiting, so that the ending does
  // not wait for the server to speak. Taken alone, or inside the pool mutex, never around it.
  std::mutex ending_mutex;
  // A count per account rather than a flag, so overlapping removals of the same account keep it
  // marked until the last one is done.
  std::unordered_map<std::string, unsigned> ending;

  // Polled by a running IDLE while its frame holds the pool mutex; it takes only ending_mutex,
  // which keeps the documented lock order.
  bool is_ending(const std::string& account_id) {
    std::lock_guard lk(ending_mutex);
    return ending.contains(account_id);
  }
  // Runs `body` (which takes the pool mutex) with the account marked as being ended.
  template <class Body>
  void while_ending(const std::string& account_id, Body&& body) {
    {
      // The mark is set before body runs, so an IDLE that holds the pool mutex sees it within
      // kIdleInterruptCheck and returns, and body can take the mutex.
      std::lock_guard lk(ending_mutex);
      ++ending[account_id];
    }
    body();
    std::lock_guard lk(ending_mutex);
    // Erased at zero so the map holds only accounts whose removal is in progress.
    if (--ending[account_id] == 0) ending.erase(account_id);
  }

  // Whether `session` is the one `config` would log in to on `route` (the current route snapshot).
  bool session_serves(const ImapSession& session, const AccountConfig& config, const RouteInfo& route) {
    // The session must have logged in with exactly these settings before its route is even
    // considered.
    if (!session.key.serves(config)) return false;
    // A direct route matches only a direct session; generations play no part.
    if (route.kind == RouteKind::Direct) return session.route_kind == RouteKind::Direct;
    // For a proxy, the session's generation, the snapshot's and the live one must all be equal, so
    // a snapshot taken before a proxy change fails as well as a session opened before it.
    return session.route_kind == RouteKind::Proxy && session.route_generation == route.generation &&
           route.generation == net->route_generation();
  }

  // The common frame: lock, session lookup, route re-check, then the body on the session's client.
  // A FETCH sent ahead by the previous operation is read to its end first, unless the body is a
  // message fetch (which takes that answer up when it is the one it wants).
  template <class T, class Body>
  MailResult<T> with_session(const std::string& account_id, Body&& body, bool keep_ahead = false) {
    auto locked = sessions.lock();
    // Once the mutex has been marked, as poison_for_test does, every operation fails with Internal
    // instead of using the map.
    if (locked.marked) return std::unexpected(MailError::Internal("lock"));
    auto& map = *locked.guard;
    auto it = map.find(account_id);
    if (it == map.end()) return std::unexpected(session_missing());
    // A proxy session from an older generation is removed here: its client is destroyed with the
    // entry, no LOGOUT is sent over the outdated route, and the caller gets a Network error and
    // must log in again.
    if (it->second.route_kind == RouteKind::Proxy && it->second.route_generation != net->route_generation()) {
      map.erase(it);  // closed without LOGOUT
      return std::unexpected(route_changed());
    }
    // A FETCH still pending from fetch_messages_ahead is read to its end and dropped, so the body
    // starts on a quiet stream; message fetches pass keep_ahead and take it up themselves.
    if (!keep_ahead)
      if (auto d = it->second.client->drain_ahead(); !d) return std::unexpected(map_imap_error(d.error()));
    // The body runs with the pool mutex still held, so IMAP traffic for all accounts is serialised
    // through this one lock.
    return body(*it->second.client);
  }

  MailResult<void> install(const std::string& account_id, std::unique_ptr<ImapClient> client, const RouteInfo& route,
                           LoginKey key) {
    auto locked = sessions.lock();
    if (locked.marked) return std::unexpected(MailError::Internal("lock"));
    // Re-checked under the lock: if the proxy changed while connecting and logging in, the new
    // client is not stored and is destroyed on return.
    if (route.kind == RouteKind::Proxy && route.generation != net->route_generation()) return std::unexpected(route_changed());
    auto& map = *locked.guard;
    // Direct sessions store generation 0, whatever the snapshot holds.
    ImapSession fresh{route.kind, route.kind == RouteKind::Proxy ? route.generation : 0, std::move(client),
                      std::move(key)};
    auto it = map.find(account_id);
    if (it == map.end()) {
      map.emplace(account_id, std::move(fresh));
      return {};
    }
    // Same kind and same generation count as the same route; two direct sessions always match.
    const bool same_route = it->second.route_kind == fresh.route_kind &&
                            it->second.route_generation == fresh.route_generation;
    // Moved out before the entry is overwritten, so the old client is still alive for the LOGOUT
    // below; it is destroyed when old leaves scope.
    ImapSession old = std::move(it->second);
    it->second = std::move(fresh);
    // The replaced session is logged out when it was on the same route, else only closed.
    if (same_route) (void)old.client->logout();
    return {};
  }
};

// Runs a blocking body on the runtime's blocking pool and awaits it; a body that throws is reported
// as a failed join.
template <class T, class F>
static AsyncResult<T> on_blocking_pool(F body) {
  try {
    // The body runs on another thread after this call returns, so it must own everything it uses;
    // the async wrappers move their arguments into the lambda for that reason.
    co_return co_await Runtime::shared().blocking(std::move(body));
  } catch (const std::exception& e) {
    // Exceptions from the body or the join become Internal errors, so callers only ever get a
    // MailResult.
    co_return std::unexpected(MailError::Internal(std::string("join: ") + e.what()));
  } catch (...) {
    co_return std::unexpected(MailError::Internal("join: task failed"));
  }
}

template <class T>
static AsyncResult<T> ready(T value) {
  // Wraps a value already known as an AsyncResult, so a fast path returns without scheduling work
  // on the blocking pool.
  co_return std::move(value);
}

// The default pool uses the mail-core network layer and default PoolOptions.
ImapPool::ImapPool() : ImapPool(std::make_shared<MailNetworkAccess>()) {}

ImapPool::ImapPool(std::shared_ptr<NetworkAccess> net, PoolOptions options) : state_(std::make_shared<State>()) {
  // A write to a connection the server has closed must fail with EPIPE, not end the process.
  static std::once_flag sigpipe_once;
  // The signal setting is process-wide, so call_once installs it once however many pools are
  // built.
  std::call_once(sigpipe_once, [] { std::signal(SIGPIPE, SIG_IGN); });
  state_->net = std::move(net);
  state_->options = std::move(options);
}

ImapPool::~ImapPool() = default;

// After this, lookups take their locked.marked paths: operations fail with Internal and the
// queries return false.
void ImapPool::poison_for_test() { state_->sessions.mark(); }

// ---- logins ----

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
  // The SASL XOAUTH2 form: a user field and a bearer-token field, each ended by a 0x01 byte, with
  // one more 0x01 closing the message.
  std::string raw = "user=" + std::string(user) + "\x01" + "auth=Bearer " + std::string(token) + "\x01\x01";
  std::string out = base64_encode(raw);
  // The plain buffer holds the token, so it is wiped before it is freed; the base64 copy that is
  // returned is not wiped.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

MailResult<std::unique_ptr<ImapClient>> login_with_rules(std::unique_ptr<ImapClient> client,
                                                         const AccountConfig& config, std::string_view user,
                                                         std::string_view password) {
  // rfind takes the domain from after the last '@'.
  auto at = user.rfind('@');
  bool icloud = ascii::iequals(config.imap_host, kICloudHost) && at != std::string_view::npos &&
                ascii::iequals(user.substr(at + 1), kICloudDomain);
  if (!icloud) {
    if (auto r = client->login(user, password); !r) return std::unexpected(map_imap_error(r.error()));
    return client;
  }
  auto first = client->login(user.substr(0, at), password);
  if (first) return client;
  if (first.error().kind != ImapErrorKind::No) return std::unexpected(map_imap_error(first.error()));
  auto second = client->login(user, password);
  if (second) return client;
  // A second NO becomes an Auth error with a fixed text; other failures keep their mapped IMAP
  // error.
  if (second.error().kind == ImapErrorKind::No) return std::unexpected(MailError::Auth("iCloud IMAP login rejected"));
  return std::unexpected(map_imap_error(second.error()));
}

MailResult<void> ImapPool::login_password(const AccountConfig& config, std::string_view user, std::string_view password) {
  // One snapshot serves the whole login and goes to install, which refuses it if the proxy
  // generation moved on in the meantime.
  auto route = state_->net->current_route(config.use_proxy);
  if (!route) return std::unexpected(route.error());
  auto client = imap_connect(config, *route, *state_->net, state_->options.connect);
  if (!client) return std::unexpected(client.error());
  auto logged_in = login_with_rules(std::move(*client), config, user, password);
  if (!logged_in) return std::unexpected(logged_in.error());
  // oauth is false in the key, so a later switch of this account to OAuth2 makes has_session_for
  // report no usable session.
  return state_->install(config.id, std::move(*logged_in), *route,
                         LoginKey{config.imap_host, config.imap_port, config.imap_tls, config.email, false});
}

MailResult<void> ImapPool::login_xoauth2(const AccountConfig& config, std::string_view user, std::string_view token) {
  auto route = state_->net->current_route(config.use_proxy);
  if (!route) return std::unexpected(route.error());
  auto connected = imap_connect(config, *route, *state_->net, state_->options.connect);
  if (!connected) return std::unexpected(connected.error());
  std::unique_ptr<ImapClient> client = std::move(*connected);
  std::string initial = xoauth2_initial_response(user, token);
  // AUTHENTICATE is sent without an initial response; the encoded response goes out after the
  // server's continuation.
  auto tag = client->send("AUTHENTICATE XOAUTH2");
  if (!tag) return std::unexpected(map_imap_error(tag.error()));
  for (;;) {
    auto line = client->read_line();
    if (!line) return std::unexpected(map_imap_error(line.error()));
    // Untagged lines during the exchange are skipped.
    if (line->starts_with("* ")) continue;
    // A continuation, bare or with text. Text present must be base64, or the login fails with
    // AuthParse. The same initial response is written at every continuation.
    if (line->starts_with("+ ") || *line == "+\r\n") {
      if (line->starts_with("+ ")) {
        std::string_view rest = std::string_view(*line).substr(2);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
        if (!base64_valid(rest)) return std::unexpected(map_imap_error(ImapError::of(ImapErrorKind::AuthParse)));
      }
      if (auto w = client->write_raw(initial + "\r\n"); !w) return std::unexpected(map_imap_error(w.error()));
      continue;
    }
    // Any other line must be the tagged completion of this AUTHENTICATE; a different tag or an
    // untagged form fails as UnexpectedResponse.
    auto parsed = parse_response(*line);
    if (!parsed) return std::unexpected(map_imap_error(parsed.error()));
    auto* t = std::get_if<Tagged>(&*parsed);
    if (!t || t->tag != *tag) return std::unexpected(map_imap_error(ImapError::of(ImapErrorKind::UnexpectedResponse)));
    if (t->status == Status::No) return std::unexpected(map_imap_error(ImapError::no(t->text.text, t->text.code)));
    if (t->status == Status::Bad) return std::unexpected(map_imap_error(ImapError::bad(t->text.text, t->text.code)));
    // Tagged OK: authenticated, so the loop ends.
    break;
  }
  // The key records oauth true, so a password configuration for the same account needs a new
  // session.
  return state_->install(config.id, std::move(client), *route,
                         LoginKey{config.imap_host, config.imap_port, config.imap_tls, config.email, true});
}

// ---- session queries ----

bool ImapPool::has_session(std::string_view account_id) {
  // Checks only that an entry exists and, for a proxy session, that its generation is current; it
  // compares no login settings and removes nothing stale.
  auto locked = state_->sessions.lock();
  if (locked.marked) return false;
  auto& map = *locked.guard;
  auto it = map.find(std::string(account_id));
  if (it == map.end()) return false;
  if (it->second.route_kind == RouteKind::Direct) return true;
  return it->second.route_generation == state_->net->route_generation();
}

bool ImapPool::has_session_for(const AccountConfig& config) {
  // No route, for example a proxy asked for but none applied, means no usable session.
  auto route = state_->net->current_route(config.use_proxy);
  if (!route) return false;
  auto locked = state_->sessions.lock();
  if (locked.marked) return false;
  auto& map = *locked.guard;
  auto it = map.find(config.id);
  if (it == map.end()) return false;
  return state_->session_serves(it->second, config, *route);
}

void ImapPool::remove_session(std::string_view account_id) {
  const std::string id(account_id);
  // Marked as ending around the logout, so a running IDLE returns within kIdleInterruptCheck and
  // releases the mutex that logout_now needs.
  state_->while_ending(id, [&] { (void)logout_now(id); });
}

void ImapPool::remove_session_unless_for(const AccountConfig& config) {
  state_->while_ending(config.id, [&] {
    // The snapshot is taken before the pool mutex, which keeps the documented lock order.
    auto route = state_->net->current_route(config.use_proxy);
    auto locked = state_->sessions.lock();
    if (locked.marked) return;
    auto& map = *locked.guard;
    auto it = map.find(config.id);
    // The session is kept only when it still serves config on the current route; when no route can
    // be had, an existing session is removed.
    if (it == map.end() || (route && state_->session_serves(it->second, config, *route))) return;
    // Moved out so the entry can be erased before LOGOUT; the client is destroyed at the end of
    // the lambda.
    ImapSession session = std::move(it->second);
    map.erase(it);
    (void)session.client->logout();
  });
}

MailResult<void> ImapPool::logout_now(const std::string& account_id) {
  auto locked = state_->sessions.lock();
  if (locked.marked) return std::unexpected(MailError::Internal("lock"));
  auto& map = *locked.guard;
  auto it = map.find(account_id);
  // A missing session counts as success, so repeating a logout returns no error.
  if (it == map.end()) return {};
  // The LOGOUT result is ignored; the client is destroyed when session leaves scope either way.
  ImapSession session = std::move(it->second);
  map.erase(it);
  (void)session.client->logout();
  return {};
}

// ---- blocking bodies ----

MailResult<void> ImapPool::probe_blocking(const AccountConfig& config) {
  // Checks only that a route exists and a connection opens: no login, and the client is dropped on
  // return without being stored.
  auto route = state_->net->current_route(config.use_proxy);
  if (!route) return std::unexpected(route.error());
  auto client = imap_connect(config, *route, *state_->net, state_->options.connect);
  if (!client) return std::unexpected(client.error());
  return {};
}

MailResult<std::vector<FolderRecord>> ImapPool::list_folders_blocking(const std::string& account_id) {
  return state_->with_session<std::vector<FolderRecord>>(
      account_id, [&](ImapClient& c) { return list_folders_on(c, account_id); });
}

MailResult<std::vector<FetchedMessage>> ImapPool::fetch_messages_blocking(const std::string& account_id,
                                                                          const FolderRecord& folder,
                                                                          std::uint32_t first, std::uint32_t last) {
  // keep_ahead is true, so a FETCH sent ahead for exactly this range is taken up by
  // fetch_messages_on instead of being drained.
  return state_->with_session<std::vector<FetchedMessage>>(
      account_id, [&](ImapClient& c) { return fetch_messages_on(c, folder, first, last); }, true);
}

MailResult<std::vector<FetchedMessage>> ImapPool::fetch_messages_ahead_blocking(const std::string& account_id,
                                                                                const FolderRecord& folder,
                                                                                std::uint32_t first, std::uint32_t last,
                                                                                std::uint32_t next_first,
                                                                                std::uint32_t next_last) {
  // Fetches first..last and sends the FETCH of next_first..next_last ahead, for the following call
  // for that range to take up.
  return state_->with_session<std::vector<FetchedMessage>>(
      account_id,
      [&](ImapClient& c) { return fetch_messages_on(c, folder, first, last, UidRange{next_first, next_last}); },
      true);
}

MailResult<std::vector<MessageSize>> ImapPool::fetch_sizes_blocking(const std::string& account_id,
                                                                     const FolderRecord& folder, std::uint32_t first,
                                                                     std::uint32_t last) {
  // No keep_ahead: a FETCH sent ahead is drained and lost, so the next message fetch for that
  // range sends it again.
  return state_->with_session<std::vector<MessageSize>>(
      account_id, [&](ImapClient& c) { return fetch_sizes_on(c, folder, first, last); });
}

MailResult<IdleOutcome> ImapPool::idle_blocking(const std::string& account_id, const FolderRecord& folder) {
  return state_->with_session<IdleOutcome>(account_id, [&](ImapClient& c) {
    // The socket timeout also bounds the restore after IDLE, and the callback ends the wait once
    // remove_session or remove_session_unless_for marks this account.
    return idle_on(c, folder, state_->options.idle_wait, state_->options.connect.socket_timeout,
                   [&] { return state_->is_ending(account_id); });
  });
}

MailResult<std::vector<std::pair<std::uint32_t, MessageFlags>>> ImapPool::fetch_flags_blocking(
    const std::string& account_id, const FolderRecord& folder, const std::vector<std::uint32_t>& uids) {
  // Returns before any session lookup, so an empty result says nothing about whether a session
  // exists.
  if (uids.empty()) return std::vector<std::pair<std::uint32_t, MessageFlags>>{};
  return state_->with_session<std::vector<std::pair<std::uint32_t, MessageFlags>>>(
      account_id, [&](ImapClient& c) { return fetch_flags_on(c, folder, uids); });
}

MailResult<void> ImapPool::store_flags_blocking(const std::string& account_id, const FolderRecord& folder,
                                                const std::vector<std::uint32_t>& uids, const MessageFlags& flags) {
  return state_->with_session<void>(account_id, [&](ImapClient& c) { return store_flags_on(c, folder, uids, flags); });
}

MailResult<void> ImapPool::expunge_blocking(const std::string& account_id, const FolderRecord& folder,
                                            const std::vector<std::uint32_t>& uids) {
  // First frame: the server must be able to expunge by UID, then the delete mark after the
  // identity check. Second frame: UID EXPUNGE of exactly these UIDs.
  auto marked = state_->with_session<void>(account_id, [&](ImapClient& c) -> MailResult<void> {
    // The capability check comes before the mark, so an unsupported server fails without any flag
    // being changed.
    if (auto r = check_uid_expunge_supported(c); !r) return r;
    return store_flags_on(c, folder, uids, MessageFlags{false, false, true, false});
  });
  // A failed mark sends no expunge. The mutex is free between the two frames, so another operation
  // may run there, and the second frame re-checks the session and route.
  if (!marked) return marked;
  return state_->with_session<void>(account_id, [&](ImapClient& c) { return uid_expunge_on(c, folder, uids); });
}

MailResult<void> ImapPool::append_blocking(const std::string& account_id, const FolderRecord& folder,
                                           std::string_view raw) {
  return state_->with_session<void>(account_id, [&](ImapClient& c) { return append_on(c, folder, raw); });
}

MailResult<std::optional<std::uint32_t>> ImapPool::find_by_message_id_blocking(const std::string& account_id,
                                                                               const FolderRecord& folder,
                                                                               std::string_view wanted) {
  return state_->with_session<std::optional<std::uint32_t>>(account_id, [&](ImapClient& c) {
    // The Message-ID reader comes from PoolOptions, so tests can replace the message parser.
    return find_by_message_id_on(c, folder, wanted, state_->options.message_id_reader);
  });
}

MailResult<void> ImapPool::create_folder_blocking(const std::string& account_id, std::string_view name) {
  return state_->with_session<void>(account_id, [&](ImapClient& c) { return create_folder_on(c, name); });
}

MailResult<void> ImapPool::move_messages_blocking(const std::string& account_id, const FolderRecord& source,
                                                  const FolderRecord& destination,
                                                  const std::vector<std::uint32_t>& uids) {
  return state_->with_session<void>(account_id,
                                    [&](ImapClient& c) { return move_messages_on(c, source, destination, uids); });
}

MailResult<std::pair<std::uint32_t, std::uint32_t>> ImapPool::folder_state_blocking(const std::string& account_id,
                                                                                    const FolderRecord& folder) {
  return state_->with_session<std::pair<std::uint32_t, std::uint32_t>>(
      account_id, [&](ImapClient& c) { return folder_state_on(c, folder); });
}

// ---- asynchronous operations ----

AsyncResult<void> ImapPool::probe(AccountConfig config) {
  // self = *this copies the pool handle, whose State is shared, so the task keeps State alive even
  // if the caller's pool object is gone.
  return on_blocking_pool<void>([self = *this, config = std::move(config)]() mutable { return self.probe_blocking(config); });
}

AsyncResult<std::vector<FolderRecord>> ImapPool::list_folders(std::string account_id) {
  return on_blocking_pool<std::vector<FolderRecord>>([self = *this, id = std::move(account_id)]() mutable { return self.list_folders_blocking(id); });
}

AsyncResult<std::vector<FetchedMessage>> ImapPool::fetch_messages(std::string account_id, FolderRecord folder,
                                                                   std::uint32_t first, std::uint32_t last) {
  return on_blocking_pool<std::vector<FetchedMessage>>([self = *this, id = std::move(account_id), folder = std::move(folder), first, last]() mutable {
        return self.fetch_messages_blocking(id, folder, first, last);
      });
}

AsyncResult<std::vector<FetchedMessage>> ImapPool::fetch_messages_ahead(std::string account_id, FolderRecord folder,
                                                                         std::uint32_t first, std::uint32_t last,
                                                                         std::uint32_t next_first, std::uint32_t next_last) {
  return on_blocking_pool<std::vector<FetchedMessage>>(
      [self = *this, id = std::move(account_id), folder = std::move(folder), first, last, next_first, next_last]() mutable {
        return self.fetch_messages_ahead_blocking(id, folder, first, last, next_first, next_last);
      });
}

// A success is always a filled optional; failures come back as errors, never as an empty optional.
AsyncResult<std::optional<std::vector<MessageSize>>> ImapPool::fetch_sizes(std::string account_id, FolderRecord folder,
                                                                             std::uint32_t first, std::uint32_t last) {
  using R = std::optional<std::vector<MessageSize>>;
  return on_blocking_pool<R>(
      [self = *this, id = std::move(account_id), folder = std::move(folder), first, last]() mutable -> MailResult<R> {
        auto r = self.fetch_sizes_blocking(id, folder, first, last);
        if (!r) return std::unexpected(r.error());
        return R(std::move(*r));
      });
}

AsyncResult<IdleOutcome> ImapPool::idle(std::string account_id, FolderRecord folder) {
  return on_blocking_pool<IdleOutcome>([self = *this, id = std::move(account_id), folder = std::move(folder)]() mutable {
    return self.idle_blocking(id, folder);
  });
}

AsyncResult<std::vector<std::pair<std::uint32_t, MessageFlags>>> ImapPool::fetch_flags(std::string account_id,
                                                                                       FolderRecord folder,
                                                                                       std::vector<std::uint32_t> uids) {
  using R = std::vector<std::pair<std::uint32_t, MessageFlags>>;
  // An empty list needs neither the pool nor a session.
  if (uids.empty()) return ready(R{});
  // uids is moved into the task, so the caller's vector is not needed once this returns.
  return on_blocking_pool<R>([self = *this, id = std::move(account_id), folder = std::move(folder), uids = std::move(uids)]() mutable {
    return self.fetch_flags_blocking(id, folder, uids);
  });
}

AsyncResult<void> ImapPool::store_flags(std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids,
                                        MessageFlags flags) {
  return on_blocking_pool<void>([self = *this, id = std::move(account_id), folder = std::move(folder), uids = std::move(uids), flags]() mutable {
        return self.store_flags_blocking(id, folder, uids, flags);
      });
}

AsyncResult<void> ImapPool::expunge(std::string account_id, FolderRecord folder, std::vector<std::uint32_t> uids) {
  return on_blocking_pool<void>(
                                [self = *this, id = std::move(account_id), folder = std::move(folder), uids = std::move(uids)]() mutable {
                                  // Both frames of expunge_blocking run inside this one task.
                                  return self.expunge_blocking(id, folder, uids);
                                });
}

AsyncResult<void> ImapPool::append(std::string account_id, FolderRecord folder, std::string raw) {
  return on_blocking_pool<void>(
                                [self = *this, id = std::move(account_id), folder = std::move(folder), raw = std::move(raw)]() mutable {
                                  return self.append_blocking(id, folder, raw);
                                });
}

AsyncResult<std::optional<std::uint32_t>> ImapPool::find_by_message_id(std::string account_id, FolderRecord folder,
                                                                       std::string wanted) {
  return on_blocking_pool<std::optional<std::uint32_t>>([self = *this, id = std::move(account_id), folder = std::move(folder), wanted = std::move(wanted)]() mutable {
        return self.find_by_message_id_blocking(id, folder, wanted);
      });
}

AsyncResult<void> ImapPool::create_folder(std::string account_id, std::string name) {
  return on_blocking_pool<void>([self = *this, id = std::move(account_id), name = std::move(name)]() mutable {
    return self.create_folder_blocking(id, name);
  });
}

AsyncResult<void> ImapPool::move_messages(std::string account_id, FolderRecord source, FolderRecord destination,
                                          std::vector<std::uint32_t> uids) {
  return on_blocking_pool<void>([self = *this, id = std::move(account_id), source = std::move(source),
                                             destination = std::move(destination), uids = std::move(uids)]() mutable {
    return self.move_messages_blocking(id, source, destination, uids);
  });
}

AsyncResult<std::pair<std::uint32_t, std::uint32_t>> ImapPool::folder_state(std::string account_id,
                                                                            FolderRecord folder) {
  return on_blocking_pool<std::pair<std::uint32_t, std::uint32_t>>([self = *this, id = std::move(account_id), folder = std::move(folder)]() mutable { return self.folder_state_blocking(id, folder); });
}

AsyncResult<void> ImapPool::logout(std::string account_id) {
  // Done directly in the first resumption, not on the blocking pool.
  co_return logout_now(account_id);
}

}  // namespace vyr::imap
