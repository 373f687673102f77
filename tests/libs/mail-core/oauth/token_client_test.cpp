/*
 * Drives post_token_request against a local HTTPS token server, a helper process started once for
 * the whole executable that answers by request path. Each test trusts the server's CA through
 * SSL_CERT_FILE, set from the helper's extra(), and sends to the helper's port. TearDown undoes
 * the environment, the resolver override and the proxy setting, so one test's changes do not reach
 * the next. The cases cover the exact request text, error replies that still return their body,
 * reply framing limits, routing through an HTTP CONNECT proxy, and the kinds and text prefixes for
 * bad URLs, name or trust failures, refused connections and cut handshakes.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>

#include <cstdlib>

#include "libs/mail-core/network/connect.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/oauth/token_client.hpp"
#include "tests/support/net/helper_process.hpp"
#include "tests/support/net/loopback.hpp"

namespace vyr::oauth {
namespace {

using vyr::testing::HelperProcess;

// One HTTPS token server (its test CA kept in the build folder) for the whole executable.
class Servers : public ::testing::Environment {
 public:
  // Set in the global environment's SetUp, before any test runs, and deleted in its TearDown after
  // the last.
  static inline HelperProcess* token = nullptr;
  void SetUp() override {
    // The helper is given a folder in the build tree for its certificates.
    token = new HelperProcess({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/token_server.py",
                               VYR_BINARY_DIR "/tests/libs/mail-core/oauth/token-server-certs"});
  }
  void TearDown() override { delete token; }
};
// AddGlobalTestEnvironment takes ownership of the Servers object and runs its SetUp before the
// first test.
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new Servers);

class TokenClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops each test at once if the helper never became ready.
    ASSERT_TRUE(Servers::token && Servers::token->ready()) << "token server did not start";
    ::setenv("SSL_CERT_FILE", Servers::token->extra().c_str(), 1);
    // Every request goes to this port, whatever port its URL names.
    options_.port = Servers::token->port();
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    net::set_resolver({});
    net::set_network_proxy(std::nullopt);
  }
  // Builds an https URL from host and path; proxy asks for the process-wide proxy route instead of
  // a direct one.
  MailResult<std::string> post(const std::string& path, std::string_view body = "grant_type=x", bool proxy = false,
                               const std::string& host = "localhost") {
    return post_token_request(proxy, "https://" + host + "/" + path, body, options_);
  }
  TokenRequestOptions options_;
};

TEST_F(TokenClient, RequestTextAndTokens) {
  const std::string form = "code=4%2Fabc&code_verifier=verifier-value&grant_type=authorization_code";
  // A port in the URL is ignored: the request goes to the configured port, Host has no port.
  auto echoed = post_token_request(false, "https://localhost:9/echo", form, options_);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  // The request uses HTTP/1.1 with Connection: close, sends the form verbatim and gives its byte
  // count as Content-Length.
  EXPECT_EQ(*echoed, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " + std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);

  auto body = post("ok");
  ASSERT_TRUE(body.has_value()) << body.error().text();
  auto tokens = parse_token_response(*body);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->access_token, "ya29.test-access");
  EXPECT_EQ(tokens->refresh_token, "1//test-refresh");
  EXPECT_EQ(tokens->expires_in, 3599u);
  EXPECT_EQ(tokens->id_token, "eyJ.test");
  // An IP literal is verified against the certificate's IP name.
  EXPECT_TRUE(post("ok", "x", false, "127.0.0.1").has_value());
}

TEST_F(TokenClient, ProviderErrorStatusStillYieldsBody) {
  // The error reply's body is still returned, so parse_token_response can report the provider's
  // error text.
  auto body = post("provider-error");
  ASSERT_TRUE(body.has_value()) << body.error().text();
  auto tokens = parse_token_response(*body);
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error().kind(), MailErrorKind::Auth);
  EXPECT_EQ(tokens.error().text(), "invalid_grant: Bad Request");
}

// A null text means success: body_size, when non-zero, is checked against the body, and otherwise
// the body must parse as tokens.
struct Framing {
  const char* path;
  MailErrorKind kind;
  const char* text;  // exact text, or prefix when it ends with ": "
  std::size_t body_size = 0;  // for successes
};

TEST_F(TokenClient, ReplyFramingTable) {
  using K = MailErrorKind;
  // A body of exactly 1 MiB (1048576 bytes) is accepted, and one byte more is refused whether
  // framed by length, by chunks or by close. Both Content-Length and chunked, a duplicated length,
  // gzip encoding and an http2 status line are framing errors, 101 and 302 are unexpected
  // statuses, and a 16 KiB line has its own error.
  const Framing cases[] = {
      {"chunked-extensions-trailers", K::Internal, nullptr},
      {"close-delimited", K::Internal, nullptr},
      {"space-before-colon", K::Internal, nullptr},
      {"body-1mib", K::Internal, nullptr, 1048576},
      {"body-1mib-plus-1", K::Network, "token HTTP framing invalid"},
      {"chunked-1mib-plus-1", K::Network, "token HTTP framing invalid"},
      {"close-delimited-1mib-plus-1", K::Network, "token HTTP framing invalid"},
      {"length-and-chunked", K::Network, "token HTTP framing invalid"},
      {"gzip-encoding", K::Network, "token HTTP framing invalid"},
      {"duplicate-length", K::Network, "token HTTP framing invalid"},
      {"headers-over-64k", K::Network, "token HTTP framing invalid"},
      {"bad-chunk-end", K::Network, "token HTTP framing invalid"},
      {"bad-chunk-size", K::Network, "token HTTP framing invalid"},
      {"no-colon", K::Network, "token HTTP framing invalid"},
      {"http2", K::Network, "token HTTP framing invalid"},
      {"status-302", K::Network, "token endpoint unexpected HTTP status"},
      {"status-101", K::Network, "token endpoint unexpected HTTP status"},
      {"line-16k", K::Network, "token HTTP line too large"},
      {"non-utf8-header", K::Network, "token HTTP header encoding invalid"},
      {"non-utf8-body", K::Auth, "token response is not UTF-8 JSON"},
      {"eof-in-headers", K::Network, "token HTTP read: "},
      {"short-body", K::Network, "token HTTP body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = post(c.path);
    if (!c.text) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      if (c.body_size) {
        EXPECT_EQ(r->size(), c.body_size);
      } else {
        auto t = parse_token_response(*r);
        ASSERT_TRUE(t.has_value()) << t.error().text();
        EXPECT_EQ(t->access_token, "ya29.test-access");
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    std::string_view expected = c.text;
    // A trailing ": " marks a prefix whose rest is the underlying I/O error.
    if (expected.ends_with(": ")) EXPECT_TRUE(r.error().text().starts_with(expected)) << r.error().text();
    else EXPECT_EQ(r.error().text(), expected);
  }
}

TEST_F(TokenClient, ThroughTinyproxy) {
  HelperProcess tinyproxy({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/tinyproxy_server.py"});
  ASSERT_TRUE(tinyproxy.ready());
  // Before any proxy is configured, a proxied request fails as MailProxyNotConfigured instead of
  // going direct.
  EXPECT_EQ(post("ok", "x", true).error().kind(), MailErrorKind::MailProxyNotConfigured);
  auto cfg = net::normalize_proxy_url("http://127.0.0.1:" + std::to_string(tinyproxy.port()));
  // The URL is known valid and non-blank here; TearDown clears the setting.
  net::set_network_proxy(**cfg);
  // Both a length-framed and a chunked reply must come through the tunnel intact.
  for (const char* path : {"ok", "chunked-extensions-trailers"}) {
    auto body = post(path, "x", true);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(parse_token_response(*body)->access_token, "ya29.test-access");
  }
}

TEST_F(TokenClient, UrlAndTrustFailures) {
  // Only a lower-case https scheme with a path is accepted; plain http, upper-case HTTPS, a bare
  // host and other schemes all give the same InvalidArgument text.
  for (const char* url : {"http://localhost/ok", "HTTPS://localhost/ok", "https://localhost", "ftp://x/"}) {
    auto r = post_token_request(false, url, "x", options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MailErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), "token url must be https");
  }
  // A name the certificate does not carry, resolved to the same server.
  net::set_resolver([](const std::string&, std::uint16_t port) {
    net::ResolvedAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // len tells the connecting code how much of addr is filled in.
    a.len = sizeof(sockaddr_in);
    return std::expected<std::vector<net::ResolvedAddress>, net::IoError>{std::vector<net::ResolvedAddress>{a}};
  });
  auto wrong = post("ok", "x", false, "wrong-name.test");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), MailErrorKind::Tls);
  EXPECT_TRUE(wrong.error().text().starts_with("token tls: ")) << wrong.error().text();
  // Restored at once, so the trust case below resolves localhost normally.
  net::set_resolver({});
  // Without the test CA the server's chain is not trusted.
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent-ca-dir", 1);
  // SSL_CERT_FILE stays pointed at nowhere until TearDown unsets it.
  auto untrusted = post("ok");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), MailErrorKind::Tls);
  EXPECT_TRUE(untrusted.error().text().starts_with("token tls: ")) << untrusted.error().text();
}

TEST_F(TokenClient, ConnectAndHandshakeFailures) {
  std::uint16_t closed;
  {
    // The Listener exists only within this block; its port is then used as one expected to refuse
    // connections.
    vyr::testing::Listener l;
    closed = l.port();
  }
  TokenRequestOptions o;
  o.port = closed;
  auto refused = post_token_request(false, "https://localhost/ok", "x", o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MailErrorKind::Network);
  // Connect failures are Network, with this prefix before the OS detail.
  EXPECT_TRUE(refused.error().text().starts_with("token endpoint: ")) << refused.error().text();

  // A peer that accepts and closes without a handshake.
  vyr::testing::OneShotServer mute([](int) {});
  o.port = mute.port();
  auto cut = post_token_request(false, "https://localhost/ok", "x", o);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), MailErrorKind::Tls);
  // A cut handshake is a Tls error with this exact text.
  EXPECT_EQ(cut.error().text(), "token tls: the handshake process was interrupted");
}

}  // namespace
}  // namespace vyr::oauth
