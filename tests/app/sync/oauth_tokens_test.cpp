// The OAuth access-token cache and refresh on a recording poster and a fake clock.
#include "tests/app/sync/oauth_fixture.hpp"

namespace vyr::oauth_test {
namespace {

TEST_F(OAuthTokensTest, RefreshGoesToGooglesEndpointWithTheFormAndIsCached) {
  auto a = oauth_account("acc");
  a.use_proxy = true;
  EXPECT_EQ(token(a).value(), "fresh");
  EXPECT_EQ(poster->last_url, "https://oauth2.googleapis.com/token");
  // Percent-encoding: space becomes %20, slash %2F, plus %2B, ampersand %26 and equals %3D.
  EXPECT_EQ(poster->last_body, "grant_type=refresh_token&client_id=client%20id%2F1&refresh_token=1%2F%2Frefresh%2B%26%3D");
  // The poster factory is called once, with the account's use_proxy flag.
  EXPECT_EQ(proxies, std::vector<bool>{true});
  EXPECT_EQ(cache->peek("acc")->expires_at, now() + 120);

  // 61 s left: from the cache; exactly 60 s left: refreshed.
  clock.advance(std::chrono::seconds(59));
  // 59 s after a 120 s token, 61 s are left, so the cached token is returned and no second post is
  // made.
  EXPECT_EQ(token(a).value(), "fresh");
  EXPECT_EQ(poster->calls, 1);
  clock.advance(std::chrono::seconds(1));
  poster->reply = std::string(R"({"access_token":"second"})");
  // One more second leaves exactly 60 s, so a token with 60 s or less left is refreshed.
  EXPECT_EQ(token(a).value(), "second");
  EXPECT_EQ(poster->calls, 2);
  EXPECT_EQ(cache->peek("acc")->expires_at, now() + 3600);  // no expires_in: one hour
}

TEST_F(OAuthTokensTest, NonGoogleProviderIsRefusedBeforeTheRefreshTokenIsReadOrSent) {
  // The provider is checked first: the poster is never called and the secret reader is never
  // asked.
  auto r = token(oauth_account("ms", OAuthProviderId::Microsoft));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailErrorKind::InvalidArgument);
  EXPECT_EQ(poster->calls, 0);
  EXPECT_TRUE(secret_reads.empty());
}

TEST_F(OAuthTokensTest, FailuresByKind) {
  auto password = oauth_account("pw");
  password.auth_method = AuthMethod::Password;
  auto no_meta = oauth_account("nm");
  no_meta.oauth.reset();

  // A password account fails with InvalidArgument before any oauth metadata is looked at.
  auto r = token(password);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::InvalidArgument("not an oauth account"));

  // An OAuth account without metadata fails as Auth because it has no client id.
  r = token(no_meta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::Auth("missing oauth client_id"));

  poster->reply = std::string(R"({"error":"invalid_grant","error_description":"Token has been revoked."})");
  r = token(oauth_account("revoked"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailErrorKind::Auth);
  // A refused refresh leaves no cache entry, so the next call tries the endpoint again.
  EXPECT_FALSE(cache->peek("revoked"));

  refresh_token.reset();
  r = token(oauth_account("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MailErrorKind::NeedsReauth);
  // The missing refresh token fails in the secret reader, before any post.
  EXPECT_EQ(poster->calls, 1);  // only the revoked one reached the endpoint
}

TEST_F(OAuthTokensTest, CachedTokenIsHandedOutBeforeTheAccountIsExamined) {
  {
    // Plants a cache entry directly under the cache's own lock.
    auto [g, m] = cache->tokens().lock();
    (*g)["pw"] = CachedToken{"cached", now() + 600};
  }
  auto password = oauth_account("pw");
  password.auth_method = AuthMethod::Password;
  // The cached entry wins even for a password account, which would otherwise fail with
  // InvalidArgument.
  EXPECT_EQ(token(password).value(), "cached");

  // A forgotten token is refreshed on the next call.
  ASSERT_TRUE(cache->forget("pw").has_value());
  EXPECT_FALSE(cache->peek("pw"));
  EXPECT_EQ(token(oauth_account("pw")).value(), "fresh");

  // Once the cache's tokens are marked, both forget and the lookup fail with Internal("lock").
  cache->tokens().mark();
  EXPECT_EQ(cache->forget("pw").error(), MailError::Internal("lock"));
  auto r = token(oauth_account("pw"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::Internal("lock"));
}

}  // namespace
}  // namespace vyr::oauth_test
