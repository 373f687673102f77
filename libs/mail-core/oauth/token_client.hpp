// The OAuth token request of the Gmail login and the parser of token replies.
//
//   auto body = post_token_request(use_proxy, provider.token_url, form);  // MailResult<std::string>
//   auto tokens = parse_token_response(*body);                            // MailResult<OAuthTokens>
//
// post_token_request: "https://" URLs only (port always 443 unless TokenRequestOptions says otherwise,
// for tests), connects along current_route(use_proxy) with connect_tcp, 15 s socket time-outs,
// the shared TLS stream with TokenRequestOptions::tls (TLS 1.2+, system trust store with
// SSL_CERT_FILE / SSL_CERT_DIR honoured, plus tls.ca_file), one
// HTTP/1.1 POST with "Connection: close". Any status 200-299 or 400-599 yields the body, so a
// provider error surfaces through parse_token_response. Reply limits: line 16384 bytes, header
// block 65536, body 1 MiB, chunk trailers 65536. Blocking: run on a worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/network/io_error.hpp"
#include "libs/mail-core/network/tls_stream.hpp"

namespace vyr::oauth {

struct OAuthTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 3600;
  std::string token_type = "Bearer";
  std::optional<std::string> id_token;
};

struct TokenRequestOptions {
  std::uint16_t port = 443;   // the token endpoint's port; tests point it at a loopback server
  net::TlsSettings tls = {};  // the shared TLS stream's settings (extra trust anchors for tests)
};

MailResult<std::string> post_token_request(bool use_proxy, std::string_view token_url, std::string_view form_body,
                                           const TokenRequestOptions& options = {});

MailResult<OAuthTokens> parse_token_response(std::string_view body);

// The byte source the reply reader works on (the TLS stream in production).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes; 0 means the peer closed the stream.
  virtual std::expected<std::size_t, net::IoError> read(char* buf, std::size_t n) = 0;
};

inline constexpr std::size_t kTokenLineLimit = 16384;
inline constexpr std::size_t kTokenHeaderLimit = 65536;
inline constexpr std::size_t kTokenBodyLimit = 1048576;
inline constexpr std::size_t kTokenTrailerLimit = 65536;

// Reads one reply (status line, headers, body) and returns the body text.
MailResult<std::string> read_token_reply(ByteReader& reader);

}  // namespace vyr::oauth
