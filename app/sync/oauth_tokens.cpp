/*
 * Hands out OAuth access tokens per account key. A mutex-guarded map caches each token with its
 * expiry, and a miss or a token close to expiry triggers a refresh-token grant. valid_access_token
 * reads the cache's clock once and builds a poster from the cache's factory. refresh_access_token
 * then checks the map, reads the refresh token, posts the grant on the blocking pool and stores
 * the reply. The map lock is taken only around the look-up and the insertion, never while the
 * secret is read or the request runs.
 */
#include "app/sync/oauth_tokens.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/secrets/secret_store.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/oauth/authorization.hpp"
#include "libs/mail-core/oauth/token_client.hpp"

namespace vyr {

// Blocking: it is called only from the job built by token_request_job, so it runs on the blocking
// pool rather than on a coroutine executor.
MailResult<std::string> RouteTokenPoster::post(std::string_view token_url, std::string_view form_body) const {
  return oauth::post_token_request(use_proxy_, token_url, form_body);
}

namespace {

// The request and reply parsing, for the blocking pool. Built outside the coroutine: g++ 12 mishandles
// a moved-from coroutine local captured by a lambda inside the coroutine.
std::function<MailResult<oauth::OAuthTokens>()> token_request_job(std::shared_ptr<TokenPoster> poster, std::string url,
                                                                  std::string body) {
  // The lambda owns the poster and both strings, so the job stays valid on the worker thread
  // whatever happens to the caller's locals. A transport error passes through unchanged; only a
  // successful reply is parsed.
  return [poster = std::move(poster), url = std::move(url), body = std::move(body)]() -> MailResult<oauth::OAuthTokens> {
    auto reply = poster->post(url, body);
    if (!reply) return std::unexpected(reply.error());
    return oauth::parse_token_response(*reply);
  };
}

}  // namespace

OAuthTokenCache::OAuthTokenCache()
    : poster_factory_([](bool use_proxy) { return std::make_shared<RouteTokenPoster>(use_proxy); }),
      clock_(&Clock::system()) {}

// Returns a copy of the entry, not a reference into the map, so the caller keeps it after the lock
// is released; the marked flag is not consulted here.
std::optional<CachedToken> OAuthTokenCache::peek(const std::string& key) {
  auto [guard, marked] = tokens_.lock();
  auto it = guard->find(key);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

MailResult<void> OAuthTokenCache::forget(std::string_view key) {
  auto [guard, marked] = tokens_.lock();
  // Erasing a key that is not cached still succeeds.
  if (marked) return std::unexpected(MailError::Internal("lock"));
  guard->erase(std::string(key));
  return {};
}

asio::awaitable<MailResult<std::string>> refresh_access_token(std::string key, std::shared_ptr<TokenPoster> poster,
                                                              std::uint64_t now, AppState& state,
                                                              const AccountConfig& config) {
  std::shared_ptr<OAuthTokenCache> cache = state.oauth_token_cache;
  if (!cache) co_return std::unexpected(MailError::Internal("lock"));
  {
    auto [guard, marked] = cache->tokens().lock();
    if (marked) co_return std::unexpected(MailError::Internal("lock"));
    auto it = guard->find(key);
    // A cached token is used only with more than 60 s left: at now = 1000, expires_at 1061 is
    // returned, while 1060 leads to a refresh.
    if (it != guard->end() && it->second.expires_at > now + 60) co_return it->second.access_token;
  }

  if (config.auth_method != AuthMethod::OAuth2) co_return std::unexpected(MailError::InvalidArgument("not an oauth account"));
  // The refresh token goes only to its issuer's endpoint, and only Google's is known: refuse any
  // other provider before the token is read.
  if (config.oauth && config.oauth->provider != OAuthProviderId::Gmail)
    co_return std::unexpected(MailError::InvalidArgument("unsupported oauth provider: " +
                                                         std::string(oauth_provider_text(config.oauth->provider))));

  // Starts as NeedsReauth, so with neither a reader on the cache nor a secret store on the state
  // the call fails as needing reauthorization.
  MailResult<std::string> refresh = std::unexpected(MailError::NeedsReauth());
  if (cache->secret_reader()) refresh = co_await cache->secret_reader()(key);
  else if (state.secret_store) refresh = co_await state.secret_store->get(key);
  if (!refresh) co_return std::unexpected(refresh.error());

  if (!config.oauth) co_return std::unexpected(MailError::Auth("missing oauth client_id"));
  const oauth::OAuthProvider provider = oauth::OAuthProvider::gmail(config.oauth->client_id);
  if (!poster) co_return std::unexpected(MailError::Internal("token poster"));

  std::string body = "grant_type=refresh_token&client_id=" + oauth::form_urlencode(provider.client_id) +
                     "&refresh_token=" + oauth::form_urlencode(*refresh);
  if (provider.client_secret) body += "&client_secret=" + oauth::form_urlencode(*provider.client_secret);
  // Once copied into the body, the refresh token's characters are overwritten with zero bytes, so
  // this string no longer holds it during the request.
  refresh->assign(refresh->size(), '\0');

  // The grant runs on the shared runtime's blocking pool; this coroutine only awaits the result.
  auto tokens = co_await run_blocking_job<oauth::OAuthTokens>(Runtime::shared(),
                                                              token_request_job(poster, provider.token_url, std::move(body)));
  if (!tokens) co_return std::unexpected(tokens.error());

  auto [guard, marked] = cache->tokens().lock();
  if (marked) co_return std::unexpected(MailError::Internal("lock"));
  (*guard)[key] = CachedToken{tokens->access_token, now + tokens->expires_in};
  co_return tokens->access_token;
}

asio::awaitable<MailResult<std::string>> valid_access_token(AppState& state, const AccountConfig& config) {
  std::shared_ptr<OAuthTokenCache> cache = state.oauth_token_cache;
  if (!cache) co_return std::unexpected(MailError::Internal("lock"));
  const std::int64_t secs = cache->clock().now_seconds();
  // A clock reading before the epoch is clamped to 0 instead of wrapping to a huge unsigned value.
  const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  // The account id is the cache key and the secret key; the poster follows the account's proxy
  // setting.
  co_return co_await refresh_access_token(config.id, cache->poster_factory()(config.use_proxy), now, state, config);
}

}  // namespace vyr
