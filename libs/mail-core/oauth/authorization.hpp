// Building blocks of the Gmail OAuth login (authorization code grant with PKCE S256 and a loopback
// redirect to 127.0.0.1):
//
//   auto provider = OAuthProvider::gmail(client_id);
//   auto pkce  = pkce_pair();             // MailResult<PkcePair>: fails when the entropy source does
//   auto state = random_token(32);        // MailResult<std::string>
//   auto url   = authorization_url(provider, *pkce, *state, "http://127.0.0.1:" + port);
//   auto code  = parse_loopback_callback(request_url, *state);   // MailResult<std::string>
//
// Random tokens never fall back to a clock-seeded generator: a failing entropy source fails the login.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::oauth {

struct OAuthProvider {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::vector<std::string> scopes;
  std::optional<std::string> client_secret;
  std::string provider;

  static OAuthProvider gmail(std::string_view client_id);
};

inline constexpr std::string_view kGmailAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGmailTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGmailMailScope = "https://mail.google.com/";

struct PkcePair {
  std::string verifier;   // 64 characters of the token alphabet
  std::string challenge;  // base64url(SHA-256(verifier)), no padding: 43 characters
  std::string method = "S256";
};

// n characters from a-z A-Z 0-9 - _ (byte mod 64). A failing entropy source is an Internal error.
MailResult<std::string> random_token(std::size_t n, Entropy& entropy = Entropy::system());
MailResult<PkcePair> pkce_pair(Entropy& entropy = Entropy::system());
// base64url without padding of SHA-256(verifier).
std::string pkce_challenge(std::string_view verifier);

// Every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex); a space is %20.
std::string form_urlencode(std::string_view bytes);

std::string authorization_url(const OAuthProvider& provider, const PkcePair& pkce, std::string_view state,
                              std::string_view redirect_uri);

MailResult<std::string> parse_loopback_callback(std::string_view callback_url, std::string_view expected_state);

}  // namespace vyr::oauth
