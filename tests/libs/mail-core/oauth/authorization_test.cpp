/*
 * Checks the pure parts of the OAuth flow: random_token's length, alphabet and byte mapping, PKCE
 * challenges against known values, form encoding, the exact authorization URL, parsing of the
 * loopback redirect and parsing of token JSON. Entropy can be injected: FixedBytes pins the output
 * and FakeEntropy makes it fail, and both random_token and pkce_pair must pass that failure on.
 * Each table pairs an input with either its expected value or the exact MailErrorKind and text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libs/mail-core/oauth/authorization.hpp"
#include "libs/mail-core/oauth/token_client.hpp"

namespace vyr::oauth {
namespace {

TEST(RandomToken, LengthAndAlphabet) {
  // Each length is honoured exactly, from a single character up to 300, and only the 64 URL-safe
  // characters appear.
  for (std::size_t n : {1u, 32u, 64u, 300u}) {
    auto t = random_token(n);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), n);
    EXPECT_EQ(t->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"), std::string::npos);
  }
  // Two 32-character draws from the default entropy must differ.
  EXPECT_NE(*random_token(32), *random_token(32));
}

// Entropy that repeats a fixed ten-byte cycle, so random_token's output can be predicted.
class FixedBytes final : public Entropy {
 public:
  std::expected<void, std::error_code> fill(std::span<std::byte> out) override {
    const unsigned char bytes[] = {0, 25, 26, 51, 52, 61, 62, 63, 64, 255};
    // i % sizeof bytes restarts the cycle for any output length.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte{bytes[i % sizeof bytes]};
    return {};
  }
};

TEST(RandomToken, ByteMapsToAlphabetIndexModulo64) {
  FixedBytes fixed;
  // Each byte is taken modulo 64 as an index into a–z, A–Z, 0–9, '-' and '_': the ninth byte, 64,
  // wraps to 'a' like 0, and the tenth, 255, gives 63 and so '_'.
  EXPECT_EQ(*random_token(10, fixed), "azAZ09-_a_");
}

TEST(RandomToken, EntropyFailureFailsInsteadOfFallingBack) {
  FakeEntropy broken;
  // random_token must fail with Internal instead of drawing from another source, and pkce_pair,
  // given the same entropy, must fail too.
  broken.fail_with(std::make_error_code(std::errc::function_not_supported));
  auto t = random_token(32, broken);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), MailErrorKind::Internal);
  EXPECT_FALSE(pkce_pair(broken).has_value());
}

TEST(Pkce, ChallengeIsUnpaddedBase64urlOfSha256) {
  // Expected values computed independently (hashlib + urlsafe_b64encode).
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9qJ1JKZ6FkjW8p0WVdT1gW2Zqw"), "c8lR3ZF4UhQfz4mgXgCSfS1I3e8-GdJL7nKS17gueEo");
  EXPECT_EQ(pkce_challenge("M25iVXpKU3puUjFaYWg3T1NDTDQtcW1ROUY5YXlwalNoc0hhakxifmZHag"),
            "qjrzSW9gMiUgpUvqgEPE4_-8swvyCtfOVvg55o5S_es");
  // SHA-256 gives 32 bytes, which unpadded base64url writes in 43 characters (32·4/3 rounded up);
  // the verifier is 64 characters.
  auto p = pkce_pair();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->verifier.size(), 64u);
  EXPECT_EQ(p->challenge.size(), 43u);
  EXPECT_EQ(p->challenge.find('='), std::string::npos);
  EXPECT_EQ(p->challenge, pkce_challenge(p->verifier));
  EXPECT_EQ(p->method, "S256");
}

TEST(FormUrlencode, EncodesEveryByteButUnreserved) {
  // Only letters, digits and -._~ pass unchanged; a space becomes %20, not '+', and each byte of a
  // multi-byte UTF-8 character is escaped on its own with upper-case hex.
  EXPECT_EQ(form_urlencode("a b+c/d\xc3\xa9"), "a%20b%2Bc%2Fd%C3%A9");
  EXPECT_EQ(form_urlencode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(form_urlencode("=&?#%\x01\xff"), "%3D%26%3F%23%25%01%FF");
  EXPECT_EQ(form_urlencode(""), "");
}

TEST(AuthorizationUrl, GmailProviderExactText) {
  // The gmail provider carries no client secret, and scopes[0] is the mail scope that appears
  // first in the URL.
  auto g = OAuthProvider::gmail("123-abc.apps.googleusercontent.com");
  EXPECT_EQ(g.provider, "gmail");
  EXPECT_FALSE(g.client_secret.has_value());
  ASSERT_EQ(g.scopes.size(), 3u);
  EXPECT_EQ(g.scopes[1], "email");
  EXPECT_EQ(g.scopes[2], "openid");
  PkcePair pkce{"v", "c8lR3ZF4UhQfz4mgXgCSfS1I3e8-GdJL7nKS17gueEo", "S256"};
  // Parameters come in a fixed order with every value form-encoded, the redirect URI and state
  // included, and the scopes joined by %20; access_type=offline and prompt=consent are always
  // appended.
  EXPECT_EQ(authorization_url(g, pkce, "st ate", "http://127.0.0.1:53682"),
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code"
            "&client_id=123-abc.apps.googleusercontent.com"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682"
            "&scope=https%3A%2F%2Fmail.google.com%2F%20email%20openid"
            "&state=st%20ate"
            "&code_challenge=c8lR3ZF4UhQfz4mgXgCSfS1I3e8-GdJL7nKS17gueEo"
            "&code_challenge_method=S256&access_type=offline&prompt=consent");
}

// A success case sets code; a failure leaves it null and sets kind and text.
struct Callback {
  const char* url;
  const char* state;
  MailErrorKind kind;       // ignored when `code` is set
  const char* text;
  const char* code = nullptr;
};

TEST(LoopbackCallback, Table) {
  using K = MailErrorKind;
  const Callback cases[] = {
      {"http://127.0.0.1:53682/?state=S&code=4/abc", "S", K::Internal, nullptr, "4/abc"},
      {"http://127.0.0.1:1/any/path?code=a%2Bb+c&state=S&scope=x", "S", K::Internal, nullptr, "a+b c"},
      {"http://127.0.0.1/?code=%E4%B8%AD&state=S", "S", K::Internal, nullptr, "\xe4\xb8\xad"},
      {"http://127.0.0.1/?code=%FF&state=S", "S", K::Internal, nullptr, "\xef\xbf\xbd"},
      {"HTTP://127.0.0.1/?state=S&code=c", "S", K::Internal, nullptr, "c"},
      {"http://0x7f.0.0.1/?state=S&code=c", "S", K::Internal, nullptr, "c"},
      {"http://127.0.0.1/?&&state=S&&code=c", "S", K::Internal, nullptr, "c"},
      {"not a url", "S", K::InvalidArgument, "invalid loopback URL"},
      {"http://127.0.0.1:99999/?state=S&code=c", "S", K::InvalidArgument, "invalid loopback URL"},
      {"http://[::1/?state=S", "S", K::InvalidArgument, "invalid loopback URL"},
      {"http://localhost:5/?state=S&code=c", "S", K::InvalidArgument, "redirect must be 127.0.0.1 loopback without fragment"},
      {"https://127.0.0.1/?state=S&code=c", "S", K::InvalidArgument, "redirect must be 127.0.0.1 loopback without fragment"},
      {"http://127.0.0.1/?state=S&code=c#", "S", K::InvalidArgument, "redirect must be 127.0.0.1 loopback without fragment"},
      {"http://127.0.0.1/?state=S&code=c#x", "S", K::InvalidArgument, "redirect must be 127.0.0.1 loopback without fragment"},
      {"http://u@127.0.0.1/?state=S&code=c", "S", K::InvalidArgument, "redirect must be 127.0.0.1 loopback without fragment"},
      {"http://:pw@127.0.0.1/?state=S&code=c", "S", K::InvalidArgument, "redirect must be 127.0.0.1 loopback without fragment"},
      {"http://127.0.0.2/?state=S&code=c", "S", K::InvalidArgument, "redirect must be 127.0.0.1 loopback without fragment"},
      {"http://127.0.0.1/?state=S&code=a&code=b", "S", K::Auth, "duplicate callback parameter"},
      {"http://127.0.0.1/?x=1&x=2&state=S&code=c", "S", K::Auth, "duplicate callback parameter"},
      {"http://127.0.0.1/?state=S&error=access_denied&code=c", "S", K::Auth, "oauth error: access_denied"},
      {"http://127.0.0.1/?state=WRONG&error=access_denied", "S", K::Auth, "state mismatch"},
      {"http://127.0.0.1/?code=c", "S", K::Auth, "state mismatch"},
      {"http://127.0.0.1/?state=&code=c", "", K::Auth, "state mismatch"},
      {"http://127.0.0.1/?state=s&code=c", "S", K::Auth, "state mismatch"},
      {"http://127.0.0.1/?state=S&code=", "S", K::Auth, "missing code"},
      {"http://127.0.0.1/?state=S", "S", K::Auth, "missing code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_loopback_callback(c.url, c.state);
    if (c.code) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.code);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// Defaults describe a minimal success: expires_in 3600, type Bearer and no refresh or id token.
struct TokenCase {
  const char* body;
  const char* error;  // Auth text, or null for success
  const char* access = "";
  std::uint64_t expires = 3600;
  const char* type = "Bearer";
  bool refresh = false;
  bool id = false;
};

TEST(ParseTokenResponse, Table) {
  // Wrongly typed fields are ignored rather than refused: a string, negative or fractional
  // expires_in becomes 3600 and a non-string token_type becomes Bearer, while 0 is kept. Any error
  // member wins over an access_token; a missing description becomes "unknown" and a non-string
  // error leaves nothing before the colon. A body that is not an object, or whose access_token is
  // not a string, gives "no access_token".
  const TokenCase cases[] = {
      {R"({"access_token":"A","refresh_token":"R","expires_in":3599,"token_type":"bearer","id_token":"I","x":1})",
       nullptr, "A", 3599, "bearer", true, true},
      {R"({"access_token":"A"})", nullptr, "A"},
      {R"({"access_token":"A","expires_in":"3599","token_type":7})", nullptr, "A"},
      {R"({"access_token":"A","expires_in":-5})", nullptr, "A"},
      {R"({"access_token":"A","expires_in":12.5})", nullptr, "A"},
      {R"({"access_token":"A","expires_in":0})", nullptr, "A", 0},
      {R"({"error":"invalid_grant","error_description":"Bad Request"})", "invalid_grant: Bad Request"},
      {R"({"error":"invalid_grant"})", "invalid_grant: unknown"},
      {R"({"error":400,"error_description":"x"})", ": x"},
      {R"({"access_token":"A","error":"e"})", "e: unknown"},
      {R"(["access_token"])", "no access_token"},
      {R"("A")", "no access_token"},
      {R"({"access_token":5})", "no access_token"},
      {R"({})", "no access_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_token_response(c.body);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), MailErrorKind::Auth);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->access_token, c.access);
    EXPECT_EQ(r->expires_in, c.expires);
    EXPECT_EQ(r->token_type, c.type);
    EXPECT_EQ(r->refresh_token.has_value(), c.refresh);
    EXPECT_EQ(r->id_token.has_value(), c.id);
  }
}

TEST(ParseTokenResponse, SyntaxErrorNamesPositionNotContent) {
  // The JSON is cut off inside a token string; the error must name the parse position but repeat
  // none of the body.
  auto r = parse_token_response(R"({"access_token":"ya29.SECRETPART)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MailErrorKind::Auth);
  EXPECT_TRUE(r.error().text().starts_with("token parse: ")) << r.error().text();
  EXPECT_EQ(r.error().text().find("SECRETPART"), std::string::npos);
}

}  // namespace
}  // namespace vyr::oauth
