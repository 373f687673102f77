// The refresh-token grant over real HTTPS against the loopback token server.
#include "tests/support/net/helper_process.hpp"
#include "tests/app/sync/oauth_fixture.hpp"

namespace vyr::oauth_test {
namespace {


// A global environment starts the Python token server once for the whole test binary and passes it
// the certificate directory.
class TokenServer : public ::testing::Environment {
 public:
  static inline vyr::testing::HelperProcess* server = nullptr;
  void SetUp() override {
    server = new vyr::testing::HelperProcess({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/token_server.py",
                                              VYR_BINARY_DIR "/tests/app/sync/token-server-certs"});
  }
  void TearDown() override { delete server; }
};
// Registered during static initialisation, so the server is up before any test runs.
const auto* const kTokenServer = ::testing::AddGlobalTestEnvironment(new TokenServer);

TEST_F(OAuthTokensTest, RefreshOverHttpsCachesTheServersTokenAndSurfacesARevokedGrantAsAuth) {
  ASSERT_TRUE(TokenServer::server && TokenServer::server->ready());
  ::setenv("SSL_CERT_FILE", TokenServer::server->extra().c_str(), 1);
  poster->forward_port = TokenServer::server->port();
  EXPECT_EQ(token(oauth_account("live")).value(), "ya29.test-access");
  // The server's answer gives an expiry of now plus 3599 seconds.
  EXPECT_EQ(cache->peek("live")->expires_at, now() + 3599);

  // The provider-error path answers with an error, which surfaces as an Auth error carrying
  // "invalid_grant: Bad Request".
  poster->forward_path = "provider-error";
  auto r = token(oauth_account("revoked"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::Auth("invalid_grant: Bad Request"));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vyr::oauth_test
