// The signed-in session with the maker's account service: its persisted copy in the secret store,
// token refresh, the identity check, plain account-service calls, the reply envelope and the
// mapping of transport failures to user-facing errors. Holds no state: the session in memory
// belongs to the hooks state (its session slot); this module reads and writes only the persisted
// copy. Every operation blocks its thread (secret store and network).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/common/clock.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/execution/execution.hpp"
#include "mail-ai/transport/http_transport.hpp"

namespace vyr::ai {

// Synchronous access to named secrets of the credential vault (the application adapts its vault).
class SecretAccess {
 public:
  virtual ~SecretAccess() = default;
  // The text, nothing when absent, or "credential unavailable; sign in again".
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view name) const = 0;
  // Replaces the value; failure "credential save failed".
  virtual std::expected<void, std::string> set(std::string_view name, std::string_view value) const = 0;
  // Removes the item (a missing item is the vault's own answer); failure "credential removal failed".
  virtual std::expected<void, std::string> remove(std::string_view name) const {
    return std::unexpected(std::string("credential removal failed"));
  }
};

struct AccountContext {
  std::string origin;  // scheme://host[:port], no trailing "/"
  std::shared_ptr<HttpTransport> transport;
  const Clock* clock = &Clock::system();  // whole Unix seconds (0 before 1970)
  std::shared_ptr<const SecretAccess> credentials;

  std::int64_t now_secs() const { return std::max<std::int64_t>(0, clock->now_seconds()); }
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// "wuz-account-session:" + origin.
std::string session_key(const AccountContext& context);

// The user text of an error variant (diagnostics).
std::string display_text(const AccountApiError& e);

std::optional<AccountSession> load_stored_session(const AccountContext& context);
std::expected<void, AiError> save_stored_session(const AccountContext& context, const AccountSession& session);
// The persisted copy when it belongs to the same device and account as `memory`, else `memory`.
AccountSession load_matching_session(const AccountContext& context, const AccountSession& memory);
std::expected<AccountSession, AiError> save_rotated_tokens(const AccountContext& context, const AccountSession& memory,
                                                           std::optional<TokenPair> pair);

Headers bearer_json_headers(std::string_view token);
Headers json_content_headers();

// The service's reply envelope: "error" fails, "data" is unwrapped, else the whole value.
std::expected<json::Value, AiError> parse_account_error(std::string_view path, std::string_view reply);
// The service refused the credentials: the transport's unauthorised answer, or HTTP 401 or 403.
bool is_unauthorized(const AccountApiError& e);
// Maps a transport failure; the failures that are not the service's own are logged first.
AiError account_error_to_app(std::string_view label, const AccountApiError& e);
// "[mail-ai][<label>] request failed: <description>" on standard error.
void log_account_failure(std::string_view label, const AccountApiError& e);

std::expected<json::Value, AiError> account_get_json(const AccountContext& context, std::string_view path);
std::expected<json::Value, AiError> account_post_json(const AccountContext& context, std::string_view path,
                                                      const json::Value& body);
// One refresh; never retried once it may have reached the service. A blank token in the reply is
// PROTOCOL_ERROR: the caller keeps its session.
std::expected<TokenPair, AiError> refresh_account_tokens(const AccountContext& context, HttpTransport& transport,
                                                         const std::string& refresh_token);
// "/api/v1/auth/me" with one refresh on 401/403; binds and saves the user id.
std::expected<json::Value, AiError> fetch_account_me(const AccountContext& context, const AccountSession& memory);

}  // namespace vyr::ai
