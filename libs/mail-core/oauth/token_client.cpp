/*
 * Exchanges a form for OAuth tokens over HTTPS and reads the JSON answer. post_token_request
 * splits the https URL into host and path and connects along the current route. It then sets
 * socket time-outs, completes the TLS handshake and writes one POST, wiping its copy. The stream
 * goes to read_token_reply through TlsReader, which turns TLS failures into IoError values.
 * parse_token_response works on the returned body: an "error" member becomes an Auth error;
 * otherwise access_token is required, and other fields keep their defaults when missing.
 */
#include "libs/mail-core/oauth/token_client.hpp"

#include <cerrno>
#include <string.h>

#include "libs/common/json.hpp"
#include "libs/mail-core/network/connect.hpp"
#include "libs/mail-core/network/proxy.hpp"
#include "libs/mail-core/network/tls_stream.hpp"

namespace vyr::oauth {
namespace {

constexpr std::chrono::seconds kTokenSocketTimeout{15};

// A failed read or write of the token stream as the reply reader reports it.
net::IoError token_io_error(const net::TlsFailure& f) {
  using K = net::TlsFailure::Kind;
  // A time-out becomes EAGAIN, and a closed or truncated stream becomes UnexpectedEof. Verify and
  // Protocol failures fall through to Other with the TLS reason, or a fixed text when the reason
  // is empty.
  switch (f.kind) {
    case K::TimedOut: return net::IoError::from_errno(EAGAIN);
    case K::Os: return net::IoError::from_errno(f.os_error);
    case K::Closed:
    case K::Truncated: return net::IoError::make(net::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    case K::Verify:
    case K::Protocol: break;
  }
  return net::IoError::make(net::IoErrorKind::Other, f.reason.empty() ? "unknown TLS error" : f.reason);
}

// Lets read_token_reply pull bytes from the TLS stream. It holds a reference, so the stream must
// outlive the reader.
class TlsReader final : public ByteReader {
 public:
  explicit TlsReader(net::TlsStream& tls) : tls_(tls) {}
  std::expected<std::size_t, net::IoError> read(char* buf, std::size_t n) override {
    auto k = tls_.read_some(buf, n);
    if (k) return *k;
    // The end of the reply may come without close_notify; the reader checks the framing.
    if (k.error().kind == net::TlsFailure::Kind::Truncated) return 0;
    return std::unexpected(token_io_error(k.error()));
  }

 private:
  net::TlsStream& tls_;
};

}  // namespace

MailResult<std::string> post_token_request(bool use_proxy, std::string_view token_url, std::string_view form_body,
                                           const TokenRequestOptions& options) {
  constexpr std::string_view scheme = "https://";
  if (!token_url.starts_with(scheme)) return std::unexpected(MailError::InvalidArgument("token url must be https"));
  std::string_view rest = token_url.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(MailError::InvalidArgument("token url must be https"));
  std::string_view authority = rest.substr(0, slash);
  std::string host(authority.substr(0, authority.find(':')));  // a written port is ignored
  std::string path(rest.substr(slash + 1));

  auto route = net::current_route(use_proxy);
  if (!route) return std::unexpected(route.error());
  auto sock = net::connect_tcp(*route, host, options.port);
  if (!sock) return std::unexpected(MailError::Network("token endpoint: " + sock.error().message));

  if (auto t = net::set_socket_timeouts(sock->fd(), kTokenSocketTimeout, kTokenSocketTimeout); !t)
    return std::unexpected(MailError::Network(t.error().message));

  auto ctx = net::TlsContext::make(options.tls);
  if (!ctx) return std::unexpected(MailError::Tls(ctx.error()));
  auto tls = net::TlsStream::connect(*ctx, std::move(*sock), host);
  if (!tls) {
    using K = net::TlsFailure::Kind;
    const auto& f = tls.error();
    // Only verification and protocol failures show their reason. Time-outs, OS errors and closed
    // connections during the handshake share one generic text.
    std::string text = f.kind == K::Verify || f.kind == K::Protocol ? f.reason : "the handshake process was interrupted";
    return std::unexpected(MailError::Tls("token tls: " + text));
  }

  // Content-Length is the byte size of form_body.
  std::string request = "POST /" + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form_body.size()) + "\r\nConnection: close\r\n\r\n";
  request.append(form_body);
  auto written = tls->write_all(request);
  // The form carries the code verifier or a refresh token: wipe the copy.
  ::explicit_bzero(request.data(), request.size());
  // The wipe runs before the write result is checked, so a failed write is wiped as well.
  if (!written) return std::unexpected(MailError::Network(token_io_error(written.error()).message));

  TlsReader reader(*tls);
  // close_notify is sent whatever the reply reader returned, and that result is passed back
  // unchanged.
  auto body = read_token_reply(reader);
  tls->close_notify();
  return body;
}

MailResult<OAuthTokens> parse_token_response(std::string_view body) {
  json::ReadOptions options;
  options.refuse_duplicates = false;  // the last of repeated members counts
  auto parsed = json::read(body, options);
  if (!parsed) return std::unexpected(MailError::Auth("token parse: " + parsed.error().display()));
  const json::Value& v = *parsed;
  // An "error" member wins even when access_token is present: {"error":"invalid_grant"} gives
  // "invalid_grant: unknown".
  if (v.is_object()) {
    if (auto err = v.find("error"); err != v.end()) {
      std::string text = err->is_string() ? err->get<std::string>() : std::string();
      auto desc = v.find("error_description");
      text += ": ";
      text += (desc != v.end() && desc->is_string()) ? desc->get<std::string>() : std::string("unknown");
      return std::unexpected(MailError::Auth(std::move(text)));
    }
  }
  auto access = v.is_object() ? v.find("access_token") : v.end();
  // A reply that is not an object, or that lacks a string access_token, is refused.
  if (!v.is_object() || access == v.end() || !access->is_string()) return std::unexpected(MailError::Auth("no access_token"));
  OAuthTokens t;
  t.access_token = access->get<std::string>();
  if (auto it = v.find("refresh_token"); it != v.end() && it->is_string()) t.refresh_token = it->get<std::string>();
  // Any non-negative integer is taken as expires_in. A negative, fractional or string value leaves
  // the 3600 default, and missing or non-string optional fields keep theirs.
  if (auto it = v.find("expires_in"); it != v.end()) {
    if (it->is_number_unsigned()) t.expires_in = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) t.expires_in = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = v.find("token_type"); it != v.end() && it->is_string()) t.token_type = it->get<std::string>();
  if (auto it = v.find("id_token"); it != v.end() && it->is_string()) t.id_token = it->get<std::string>();
  return t;
}

}  // namespace vyr::oauth
