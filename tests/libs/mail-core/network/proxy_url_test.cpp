/*
 * Checks that normalize_proxy_url trims ASCII and Unicode whitespace and canonicalises accepted
 * http URLs, and that it refuses every other form with one fixed message. Canonicalising covers
 * host case, IPv4 shorthand, IPv6 compression, percent escapes, punycode for non-ASCII names and
 * the default port. Its result has two layers: the expected holds the error, and the optional
 * inside is empty for blank input, meaning no proxy. The process-wide setting is then driven
 * through set_network_proxy, route_generation and current_route to show when the generation moves
 * and what a route snapshot keeps. Last come trim_chars and the errno texts the error mappers
 * search for.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "libs/mail-core/network/proxy.hpp"

namespace vyr::net {
namespace {

// One accepted input and what it must become; host is stored without IPv6 brackets, and port is 80
// when the URL gives none or an empty one.
struct Accepted {
  const char* input;
  const char* url;
  const char* host;
  std::uint16_t port;
};

TEST(NormalizeProxyUrl, AcceptedFormsAreNormalised) {
  // Port 80 is dropped from the URL but kept in port, even when written 00080 or left empty after
  // the colon. IPv4 shorthand is widened: in 0x7f.1 the 1 fills the last 24 bits, and 2130706433
  // is 127·16777216+1, so both give 127.0.0.1.
  const Accepted cases[] = {
      {"  http://proxy.local:8080/  ", "http://proxy.local:8080/", "proxy.local", 8080},
      {"http://Proxy.Example.COM", "http://proxy.example.com/", "proxy.example.com", 80},
      {"http://10.0.0.1:80", "http://10.0.0.1/", "10.0.0.1", 80},
      {"http://10.0.0.1:00080/", "http://10.0.0.1/", "10.0.0.1", 80},
      {"http://p:", "http://p/", "p", 80},
      {"http://[::1]:3128", "http://[::1]:3128/", "::1", 3128},
      {"http://[0:0:0:0:0:0:0:1]:3128/", "http://[::1]:3128/", "::1", 3128},
      {"http://[2001:DB8::0:1]", "http://[2001:db8::1]/", "2001:db8::1", 80},
      {"http://[::ffff:10.1.2.3]:1", "http://[::ffff:a01:203]:1/", "::ffff:a01:203", 1},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080/", "127.0.0.1", 8080},
      {"http://2130706433:3128", "http://127.0.0.1:3128/", "127.0.0.1", 3128},
      {"http://b\xc3\xbc" "cher.example:3128", "http://xn--bcher-kva.example:3128/", "xn--bcher-kva.example", 3128},
      {"http://pro%78y:65535", "http://proxy:65535/", "proxy", 65535},
      // U+3000 ideographic space before, U+00A0 no-break space and a tab after.
      {"\xe3\x80\x80http://p:1\xc2\xa0\t", "http://p:1/", "p", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = normalize_proxy_url(c.input);
    // The inner optional is empty only for blank input, which the next assertion rules out for
    // these cases.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->url, c.url);
    EXPECT_EQ((*r)->host, c.host);
    EXPECT_EQ((*r)->port, c.port);
  }
}

TEST(NormalizeProxyUrl, BlankMeansNoProxy) {
  // Whitespace alone, a lone ideographic space included, succeeds with an empty optional rather
  // than failing.
  for (const char* in : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    auto r = normalize_proxy_url(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(NormalizeProxyUrl, RefusedFormsGiveTheOneMessage) {
  // Upper-case schemes, https, credentials, any path, query or fragment, port 0 or above 65535,
  // spaces and control characters, bad brackets, an IPv4 part over 255 and a stray percent all
  // fail with the same kind and text.
  const char* cases[] = {
      "http://p//",          "HTTP://p:8080",        "Http://p",            "https://p:8080",
      "http://",             "http:///",             "http:/p",             "p:8080",
      "http://user@p:8080",  "http://u:pw@p:8080",   "http://p:8080/path",  "http://p/x/",
      "http://p?",           "http://p/?",           "http://p?a=1",        "http://p#",
      "http://p/#",          "http://p:0",           "http://p:000",        "http://p q:8080",
      "http://p\t:8080",     "http://p\r\n:8080",    "http://p\x7f",        "http://p:65536",
      "http://p:80a",        "http://p:-1",          "http://p\\x",         "http://[::1",
      "http://[::1]x",       "http://[:::1]",        "http://1.2.3.256",    "http://0x100000000",
      "http://exa%mple",     "http://a<b",           "http://:8080",        "http://[]:80",
      "http://p:8080:9",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto r = normalize_proxy_url(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "Enter an HTTP CONNECT proxy URL without credentials");
  }
}

// Dereferences both layers, so only valid, non-blank URLs may be passed.
ProxyConfig cfg(const char* url) { return **normalize_proxy_url(url); }

// One test: the proxy state is process-wide, so its steps run in a fixed order.
TEST(ProxyState, GenerationMovesOnlyOnChange) {
  // Clears the setting first and takes g0 afterwards; every later check is relative to g0.
  set_network_proxy(std::nullopt);
  const auto g0 = route_generation();

  set_network_proxy(std::nullopt);
  EXPECT_EQ(route_generation(), g0) << "none to none changes nothing";

  // Asking for a proxied route with none set is an error, not a fall-back to direct.
  auto r = current_route(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::MailProxyNotConfigured);

  set_network_proxy(cfg("http://proxy:3128"));
  EXPECT_EQ(route_generation(), g0 + 1);
  // Compared after normalisation, so case, spaces and the trailing slash are not a change and the
  // generation stays.
  set_network_proxy(cfg(" http://PROXY:3128/ "));  // the same setting once normalised
  EXPECT_EQ(route_generation(), g0 + 1);

  auto snap = current_route(true);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->generation, g0 + 1);
  EXPECT_EQ(snap->proxy->host, "proxy");

  // A direct route is handed out even while a proxy is set, and its generation is 0, not the
  // current one.
  auto direct = current_route(false);
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(direct->is_direct());
  EXPECT_EQ(direct->generation, 0u);

  set_network_proxy(cfg("http://proxy:3129"));
  EXPECT_EQ(route_generation(), g0 + 2);
  // snap was taken at port 3128; a later setting does not alter it.
  EXPECT_EQ(snap->proxy->port, 3128) << "a snapshot keeps its old proxy";

  // Clearing counts as a change, and so does setting back a proxy that differs from the current
  // one; each moves the counter by one.
  set_network_proxy(std::nullopt);
  EXPECT_EQ(route_generation(), g0 + 3);
  set_network_proxy(cfg("http://proxy:3129"));
  EXPECT_EQ(route_generation(), g0 + 4);
  // Leaves the process-wide state clear for later tests.
  set_network_proxy(std::nullopt);
}

TEST(TrimChars, StripsBothCharactersAtBothEnds) {
  // Any run of either character is stripped from both ends, in any mix, while the same characters
  // in the middle stay.
  EXPECT_EQ(trim_chars("<<a<b>>", '<', '>'), "a<b");
  EXPECT_EQ(trim_chars("[::1]", '[', ']'), "::1");
  EXPECT_EQ(trim_chars("<>", '<', '>'), "");
  EXPECT_EQ(trim_chars("id", '<', '>'), "id");
}

}  // namespace
}  // namespace vyr::net

namespace vyr::net {
namespace {

// The error mappers classify the lower-cased text: time-outs must say "timed out", refusals
// "refused", so that TIMEOUT and HOST_UNREACHABLE come out on Linux as elsewhere.
TEST(IoErrorText, SystemErrorsCarryTheWordsTheMappersLookFor) {
  struct Case {
    int err;
    IoErrorKind kind;
    const char* word;
  };
  // EAGAIN is expected to map to TimedOut like ETIMEDOUT, since a Linux socket receive time-out
  // reports EAGAIN.
  const Case cases[] = {
      {ETIMEDOUT, IoErrorKind::TimedOut, "timed out"},
      {EAGAIN, IoErrorKind::TimedOut, "timed out"},
      {ECONNREFUSED, IoErrorKind::Other, "refused"},
      {ENETUNREACH, IoErrorKind::Other, "unreachable"},
      {EHOSTUNREACH, IoErrorKind::Other, "no route"},
  };
  for (const auto& c : cases) {
    auto e = IoError::from_errno(c.err);
    std::string lower = e.message;
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_NE(lower.find(c.word), std::string::npos) << e.message;
    EXPECT_EQ(e.os_errno, c.err);
    // The message must also carry the errno in the "(os error N)" form; os_errno keeps the raw
    // number.
    EXPECT_NE(e.message.find("(os error " + std::to_string(c.err) + ")"), std::string::npos) << e.message;
  }
}

}  // namespace
}  // namespace vyr::net
