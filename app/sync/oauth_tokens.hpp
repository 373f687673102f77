// OAuth access tokens for XOAUTH2 accounts: an in-memory cache (key: account id) and the
// refresh-token grant at the provider's own token endpoint.
//
// A refresh token is only ever sent to the token endpoint of the provider that issued it. Only
// Google is supported: an account whose OAuth provider is anything else is refused before its
// refresh token is read or any connection is made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "app/state.hpp"
#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr {

struct CachedToken {
  std::string access_token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// Sends one token request (blocking; runs on a worker thread).
class TokenPoster {
 public:
  virtual ~TokenPoster() = default;
  virtual MailResult<std::string> post(std::string_view token_url, std::string_view form_body) const = 0;
};

// post_token_request along the account's route (through the HTTP CONNECT proxy when use_proxy).
class RouteTokenPoster final : public TokenPoster {
 public:
  explicit RouteTokenPoster(bool use_proxy) : use_proxy_(use_proxy) {}
  MailResult<std::string> post(std::string_view token_url, std::string_view form_body) const override;

 private:
  bool use_proxy_;
};

class OAuthTokenCache {
 public:
  using SecretReader = std::function<asio::awaitable<MailResult<std::string>>(std::string key)>;
  using PosterFactory = std::function<std::shared_ptr<TokenPoster>(bool use_proxy)>;

  OAuthTokenCache();

  // Where refresh tokens come from (default: the state's secret store) and how requests are sent
  // (default: RouteTokenPoster). Set before use.
  void set_secret_reader(SecretReader reader) { secret_reader_ = std::move(reader); }
  void set_poster_factory(PosterFactory factory) { poster_factory_ = std::move(factory); }
  void set_clock(Clock& clock) { clock_ = &clock; }

  const SecretReader& secret_reader() const { return secret_reader_; }
  const PosterFactory& poster_factory() const { return poster_factory_; }
  Clock& clock() const { return *clock_; }

  std::optional<CachedToken> peek(const std::string& key);
  // Drops a cached token (after the account's credential changed or the account went); Internal
  // "lock" when the cache mutex is marked.
  MailResult<void> forget(std::string_view key);
  MarkedMutex<std::unordered_map<std::string, CachedToken>>& tokens() { return tokens_; }

 private:
  // Held only for a look-up or an insertion, never across the secret read or the request.
  MarkedMutex<std::unordered_map<std::string, CachedToken>> tokens_;
  SecretReader secret_reader_;
  PosterFactory poster_factory_;
  Clock* clock_;
};

// The account's access token: the cached one while it has more than 60 s left, else a fresh one.
asio::awaitable<MailResult<std::string>> valid_access_token(AppState& state, const AccountConfig& config);

// The cache-or-refresh core, keyed by `key`, at Unix time `now` (taken once, before the request).
asio::awaitable<MailResult<std::string>> refresh_access_token(std::string key, std::shared_ptr<TokenPoster> poster,
                                                              std::uint64_t now, AppState& state,
                                                              const AccountConfig& config);

}  // namespace vyr
