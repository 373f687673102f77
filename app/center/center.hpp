// The mail-center client: the device login, connections and accounts, the HTTPS transport and its
// error texts, the proxied desktop-API requests with their allow-list and offline cache, the
// offline search over cached listings, local drafts and attachment downloads.
//
// Everything here is synchronous and may block (network, vault, SQLite): the command bodies run
// each call as one job on the runtime's blocking pool. Lock order: `flows` before `account_lock`,
// then the store mutex of AppState (held for single statements only, never across a request).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/center/stored_accounts.hpp"
#include "app/sync/center_poll.hpp"
#include "libs/common/clock.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr {
struct AppState;
class AppHandle;
}  // namespace vyr

namespace vyr::center {

template <class T>
using Result = std::expected<T, AppError>;

// ---- Texts and errors ----

inline constexpr std::string_view kGenericText = "邮件中心操作失败，请重试。";
inline constexpr std::string_view kNetworkText = "无法连接邮件中心；已保存的内容仍可离线查看。";
inline constexpr std::string_view kAuthText = "邮件中心登录已失效，请重新连接。";
inline constexpr std::string_view kDeniedText = "邮箱权限已变更，请重新连接并选择有权限的邮箱。";
inline constexpr std::string_view kNotFoundText = "邮件或附件不存在，请刷新列表。";
inline constexpr std::string_view kConflictText = "草稿已在其他窗口修改，已保留本地内容，请核对后再保存。";

// The code with its user text: the four specific codes have their own, every other the generic one.
AppError center_error_message(std::string_view code);
AppError network_error();  // MAIL_NETWORK with the transport's text
AppError storage_error();
AppError invalid_argument();
AppError auth_required();
AppError access_denied();
AppError not_found();
AppError protocol_error();

// The same code with the message cleaned of key- and token-like words and cut to 300 characters.
AppError redact_app_error(const AppError& error);

// ---- Origin and records ----

// The one service origin, compiled in (scheme and host, no trailing slash).
std::string_view mail_center_origin();
Result<std::string> validate_center_origin(std::string_view origin);

inline constexpr std::size_t kBodyLimit = 36'000'000;
inline constexpr std::chrono::seconds kFlowLifetime{300};

struct Connection {
  std::string id;
  std::string origin;
  std::string subject;
};

struct Mailbox {
  std::string address;
  std::string name;
  bool enabled = false;
};

using Request = sync::CenterRequest;  // method "GET", "POST" or "PATCH"

// The page's request object: "method" (exactly GET, POST or PATCH), "path", optional "query" of
// texts, optional "body" (null: none). Other members are ignored.
std::expected<Request, std::string> request_from_json(const json::Value& v);

struct Cached {
  json::Value data;
  bool offline = false;
  std::string cached_at;
};
json::Ordered cached_to_json(const Cached& c);
std::optional<Cached> cached_from_text(std::string_view text);

// RFC 3339 UTC with "+00:00"; the fraction left out when zero, else 3, 6 or 9 digits.
std::string format_cached_at(std::chrono::system_clock::time_point t);

struct PendingFlow {
  std::string origin;
  std::string device_code;
  std::string code_verifier;
  std::chrono::steady_clock::time_point expires_at;
};

// The client's shared state: pending logins, the lock serialising every change of mail-center
// records, and the clock and entropy used for expiries, times and identifiers.
class Runtime {
 public:
  explicit Runtime(Clock& clock = Clock::system(), Entropy& entropy = Entropy::system())
      : clock_(&clock), entropy_(&entropy) {}
  Clock& clock() const { return *clock_; }
  Entropy& entropy() const { return *entropy_; }

  std::mutex flows_mutex;
  std::unordered_map<std::string, PendingFlow> flows;
  std::mutex account_lock;

  // Called after a successful opening of one message or a send (channel, platform, version);
  // returns at once. Unset: nothing is recorded.
  std::function<void(std::string_view, std::string_view, std::string_view)> product_activity;
  // Called with every successful proxied answer (account id, request, answer) for the new-mail
  // check of inbox listings; never fails the command. Unset: nothing is checked.
  std::function<void(const std::string&, const Request&, const Cached&)> inbox_check;

 private:
  Clock* clock_;
  Entropy* entropy_;
};

// ---- Transport ----

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// Sends and reads the answer: a 2xx body of at most 36,000,000 bytes, or the error of its status
// (401, 403, 404, 409, other) without reading the body; a transport failure is MAIL_NETWORK.
Result<std::string> fetch_center_body(const HttpRequest& request);
// The `data` member of a 2xx answer that is one JSON object; otherwise MAIL_PROTOCOL.
Result<json::Value> parse_center_envelope(std::string_view body);
Result<json::Value> send_center_request(const HttpRequest& request);
// Sends and answers the status once the headers arrived (the body is never read).
Result<long> send_for_status(const HttpRequest& request);

// application/x-www-form-urlencoded as the URL standard's serializer writes it.
std::string form_urlencode(std::string_view text);

// PKCE pair: a verifier of 64 hexadecimal digits (two simple-form v4 UUIDs) and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Result<Pkce> make_pkce(Entropy& entropy);
std::string pkce_challenge(std::string_view verifier);

// ---- Allow-list and cache keys ----

// Refuses (INVALID_ARGUMENT) a method, path or query key outside the desktop API's allowed set.
Result<void> classify_center_request(const Request& request);
bool is_uuid_text(std::string_view text);
// The request as canonical compact JSON (method, path, sorted query, body or null).
Result<std::string> canonical_request_text(const Request& request);
Result<std::string> center_cache_key(std::string_view account_id, const Request& request);
std::string account_data_prefix(std::string_view account_id);   // "mail-center:data:<id>:"
std::string account_cache_prefix(std::string_view account_id);  // "mail-center:data:<id>:cache:"
std::string drafts_prefix(std::string_view account_id);  // "mail-center:data:<id>:drafts:"

// ---- Stored records ----

// One settings row under the store mutex; every failure is STORAGE.
Result<std::optional<std::string>> read_center_setting(AppState& state, std::string_view key);
Result<void> write_center_setting(AppState& state, std::string_view key, std::string_view value);

Result<std::optional<Connection>> load_center_connection(AppState& state, std::string_view key);
// The keys of the settings rows that begin with `prefix`, ascending.
Result<std::vector<std::string>> list_center_setting_keys(AppState& state, const std::string& prefix);
// The stored connections, other than `keep_id`, that no account uses (abandoned logins).
std::vector<Connection> unused_center_connections(AppState& state, std::string_view keep_id);
std::string connection_key(std::string_view connection_id);  // "mail-center:connection:<id>"
std::string token_key(const Connection& c);                  // "mail-center:<origin>:<id>"
// The token; a missing token is MAIL_AUTH_REQUIRED, an unreadable vault STORAGE.
Result<std::string> load_center_token(AppState& state, const Connection& connection);
Result<void> delete_center_token(AppState& state, const Connection& connection);

Result<std::vector<Account>> load_center_accounts(AppState& state);
Result<void> save_center_accounts(AppState& state, const std::vector<Account>& accounts);
Result<Account> get_center_account(AppState& state, std::string_view id);
Result<void> purge_center_account_cache(AppState& state, std::string_view account_id);
// Drops the offline search's parsed copy of one account's cache (its cache was purged).
void forget_center_search_rows(std::string_view account_id);
// Only the account's cached answers (its drafts stay).
Result<void> drop_center_cache(AppState& state, std::string_view account_id);
// Blocks every account of the refused connection (saved first), then drops their cached answers;
// local drafts are kept. With `only_this_mailbox`, only `account` itself (a mailbox whose access
// was withdrawn while its connection stays valid).
Result<void> block_center_connection(AppState& state, Runtime& runtime, const Account& account,
                                     bool only_this_mailbox = false);

Result<std::optional<Cached>> read_center_cache_entry(AppState& state, std::string_view key);
Result<void> write_center_cache_entry(AppState& state, std::string_view key, const Cached& record);
Result<void> delete_center_setting(AppState& state, std::string_view key);
// After the service accepted a POST or PATCH: edits (or, for outgoing listings, drops) the
// account's cached copies. Unreadable entries are skipped.
Result<void> update_center_cache(AppState& state, const Account& account, const Request& request,
                                 const std::string& now);
void apply_action_to_center_cache(const Request& request, json::Value& value, bool& changed);

// Offline listing over every cached message list of the account; none when it has none.
Result<std::optional<Cached>> search_center_cache(AppState& state, const Account& account, const Request& request);

// ---- Connections, accounts, requests ----

Result<std::vector<Mailbox>> fetch_center_mailboxes(AppState& state, const Connection& connection);
Result<void> require_center_account(AppState& state, const Account& snapshot);
// Revokes a token no account uses any more at the logout endpoint (best effort) and deletes it.
void retire_center_connection_token(AppState& state, const Connection& connection);

Result<HttpRequest> center_authorized_request(AppState& state, const Account& account, const Request& request);
Result<Cached> center_api_call(AppState& state, Runtime& runtime, std::string_view account_id, Request request);

// ---- Commands (the reply data, or the failure) ----

Result<json::Ordered> center_auth_start(Runtime& runtime, std::string_view origin);
Result<json::Ordered> center_auth_poll(AppState& state, Runtime& runtime, std::string_view flow);
Result<json::Ordered> center_accounts(AppState& state);
Result<json::Ordered> center_accounts_add(AppState& state, Runtime& runtime, std::string_view connection_id,
                                          const std::vector<std::string>& addresses);
Result<json::Ordered> center_account_update(AppState& state, Runtime& runtime, std::string_view account_id,
                                            const std::string& display_name, bool disabled);
Result<json::Ordered> center_remove(AppState& state, Runtime& runtime, std::string_view account_id);
Result<json::Ordered> center_disconnect(AppState& state, Runtime& runtime, std::string_view account_id);
Result<json::Ordered> center_request(AppState& state, Runtime& runtime, std::string_view account_id,
                                     const Request& request);
Result<json::Ordered> center_local_draft(AppState& state, Runtime& runtime, std::string_view account_id,
                                         std::string_view action, const json::Value* value);

// The proposed save name: controls, "/", ":" and "\" dropped, bidi overrides dropped, at most 180
// characters; "attachment.bin" when nothing but blanks is left.
std::string clean_save_name(std::string_view filename);
Result<json::Ordered> center_attachment_save(AppState& state, Runtime& runtime, AppHandle& app,
                                             std::string_view account_id, const Request& request,
                                             std::string_view filename);

}  // namespace vyr::center
