// The OAuth token tests' fixture: a recording token poster (optionally forwarding to the loopback
// token server), a fake clock and a scripted refresh-token reader.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "app/sync/oauth_tokens.hpp"
#include "libs/mail-core/oauth/authorization.hpp"
#include "libs/mail-core/oauth/token_client.hpp"
#include "tests/app/sync/test_store.hpp"

namespace vyr::oauth_test {


using vyr::sync::testing::run;
using vyr::sync::testing::TempStore;

// Records what would be sent; answers a scripted body or forwards to the loopback token server.
class RecordingPoster final : public TokenPoster {
 public:
  // Every call is counted and its url and body are kept before the reply is chosen, so tests can
  // inspect requests that failed.
  MailResult<std::string> post(std::string_view url, std::string_view body) const override {
    ++calls;
    last_url = std::string(url);
    last_body = std::string(body);
    if (forward_port) {
      // In forwarding mode, only the Gmail token URL is accepted; the request then goes to
      // localhost on forward_port with forward_path as the path.
      if (url != oauth::kGmailTokenUrl) return std::unexpected(MailError::Internal("unexpected endpoint"));
      return oauth::post_token_request(false, "https://localhost/" + forward_path, body,
                                       oauth::TokenRequestOptions{forward_port});
    }
    return reply;
  }
  // The default reply carries expires_in 120, which the cache tests turn into an expiry of now
  // plus 120.
  MailResult<std::string> reply = std::string(R"({"access_token":"fresh","expires_in":120})");
  std::uint16_t forward_port = 0;
  std::string forward_path = "ok";
  // mutable because post is const; calls is atomic and is compared directly as an int in tests.
  mutable std::atomic<int> calls{0};
  mutable std::string last_url, last_body;
};

// The client id holds a space and a slash so that tests can check the form encoding of the refresh
// body.
AccountConfig oauth_account(const std::string& id, OAuthProviderId provider = OAuthProviderId::Gmail) {
  AccountConfig a;
  a.id = id;
  a.email = id + "@example.test";
  a.auth_method = AuthMethod::OAuth2;
  a.oauth = OAuthMeta{provider, "client id/1", {"https://mail.google.com/"}};
  return a;
}

class OAuthTokensTest : public ::testing::Test {
 protected:
  // Wires the cache to the fake clock, a poster factory that records each use_proxy flag and
  // always returns the same poster, and a secret reader that records each key and answers
  // NeedsReauth once refresh_token is cleared.
  void SetUp() override {
    cache = std::make_shared<OAuthTokenCache>();
    cache->set_clock(clock);
    cache->set_poster_factory([this](bool use_proxy) {
      proxies.push_back(use_proxy);
      return poster;
    });
    cache->set_secret_reader([this](std::string key) -> asio::awaitable<MailResult<std::string>> {
      secret_reads.push_back(key);
      if (!refresh_token) co_return std::unexpected(MailError::NeedsReauth());
      co_return *refresh_token;
    });
    db.state->oauth_token_cache = cache;
  }
  // Runs the valid_access_token coroutine to completion and returns its result.
  MailResult<std::string> token(const AccountConfig& a) { return run(valid_access_token(*db.state, a)); }
  std::uint64_t now() { return static_cast<std::uint64_t>(clock.now_seconds()); }

  TempStore db{"oauth"};
  FakeClock clock;
  std::shared_ptr<OAuthTokenCache> cache;
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  // The slashes, plus, ampersand and equals sign make the percent-encoding of the refresh token
  // visible in last_body.
  std::optional<std::string> refresh_token = "1//refresh+&=";
  std::vector<std::string> secret_reads;
  std::vector<bool> proxies;
};

}  // namespace vyr::oauth_test
