/*
 * Turns failures from the socket, TLS and IMAP layers into MailError categories by looking for
 * keywords in lower-cased error text. It also builds the UID-set, flag-list and UID MOVE command
 * texts, and opens connections. imap_connect creates the TLS context, connects over TCP with send
 * and receive time-outs, then takes one of two paths. With implicit TLS it handshakes at once and
 * hands the stream to read_greeting_send_id. Otherwise it reads the greeting in plain text, issues
 * STARTTLS and starts TLS on the same descriptor.
 */
#include "libs/mail-imap/connection.hpp"

#include "libs/common/utf8.hpp"

namespace vyr::imap {

MailError map_io_error(const IoError& error) {
  std::string t = utf8::to_lower(error.text);
  // Matching is on the lower-cased text, so "Connection Timed Out" also maps to a timeout. The
  // lower-cased text follows the prefix.
  if (t.contains("timed out") || t.contains("timeout")) return MailError::Network("timeout: " + t);
  if (t.contains("refused") || t.contains("unreachable") || t.contains("no route") || t.contains("lookup") ||
      t.contains("resolve"))
    return MailError::Network("host unreachable: " + t);
  return MailError::Network(t);
}

MailError map_imap_error(const ImapError& error) {
  if (error.is_io()) return map_io_error(IoError{error.detail, error.timed_out});
  std::string t = utf8::to_lower(error.display());
  // A server that is temporarily unable to serve (also during login) asks for a later retry; this
  // is not a wrong password.
  const std::string& rc = error.response_code;
  // Checked before the keyword tests, so a login NO carrying [UNAVAILABLE] becomes a retryable
  // Network error and not Auth.
  if ((error.kind == ImapErrorKind::No || error.kind == ImapErrorKind::Bad) &&
      (rc == "UNAVAILABLE" || rc == "INUSE" || rc == "LIMIT"))
    return MailError::Network("server temporarily unavailable: " + t);
  // Order decides overlaps: "login failed: tls required" contains both "login" and "tls" and
  // becomes Auth.
  if (t.contains("authentication") || t.contains("login") || t.contains("auth")) return MailError::Auth(t);
  if (t.contains("certificate") || t.contains("tls")) return MailError::Tls(t);
  if (t.contains("timeout") || t.contains("timed out")) return MailError::Network("timeout: " + t);
  return MailError::Protocol(t);
}

MailError map_tls_error(std::string_view library_text) {
  std::string t = utf8::to_lower(library_text);
  // "Certificate verify failed" becomes Tls; "connection reset" becomes Network with a "tls: "
  // prefix.
  if (t.contains("certificate") || t.contains("handshake")) return MailError::Tls("handshake failed: " + t);
  return MailError::Network("tls: " + t);
}

MailError map_tls_handshake_error(const TlsHandshakeError& error) {
  // A would-block handshake is reported as a network timeout without any library text.
  if (error.would_block) return MailError::Network("timeout: tls handshake blocked");
  // The added prefix contains "handshake", so an interrupted handshake always ends up as a Tls
  // error.
  if (error.interrupted) return map_tls_error("handshake interrupted: " + error.library_text);
  return map_tls_error(error.library_text);
}

MailError map_starttls_error(const ImapError& error) { return MailError::Tls("starttls failed: " + error.display()); }

std::string uid_set_text(const std::vector<std::uint32_t>& uids) {
  std::string out;
  out.reserve(uids.size() * 8);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    // Plain comma list with no range folding: {3,7,9} gives "3,7,9", and an empty vector gives an
    // empty string.
    if (i) out.push_back(',');
    out += std::to_string(uids[i]);
  }
  return out;
}

std::string flags_to_imap(const MessageFlags& flags) {
  std::string out;
  if (flags.seen) out += "\\Seen ";
  if (flags.flagged) out += "\\Flagged ";
  if (flags.deleted) out += "\\Deleted ";
  // The draft flag is never written.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::expected<std::string, ImapError> uid_move_command(std::string_view uid_set, std::string_view destination) {
  auto q = quote_imap_string(destination);
  if (!q) return std::unexpected(q.error());
  return "UID MOVE " + std::string(uid_set) + " " + *q;
}

MailResult<std::unique_ptr<ImapClient>> read_greeting_send_id(std::unique_ptr<Stream> stream) {
  auto client = std::make_unique<ImapClient>(std::move(stream));
  auto greeting = client->read_line();
  std::string line;
  // A ConnectionLost before any line is not returned here. The line stays empty and fails the
  // greeting check below as a bad greeting.
  if (greeting) {
    line = std::move(*greeting);
  } else if (greeting.error().is_io()) {
    return std::unexpected(map_imap_error(greeting.error()));
  } else if (greeting.error().kind != ImapErrorKind::ConnectionLost) {
    return std::unexpected(map_imap_error(greeting.error()));
  }
  // Any line starting "* " is accepted as the greeting, whatever its status.
  if (line.size() < 2 || line[0] != '*' || line[1] != ' ') return std::unexpected(MailError::Protocol("bad greeting: " + line));

  // The tag a0 is fixed; the loop below waits for the tagged line carrying it.
  if (auto w = client->write_raw("a0 ID (\"name\" \"VYR Mail\" \"version\" \"0.3.0\")\r\n"); !w)
    return std::unexpected(map_imap_error(w.error()));
  // The reply's status is not examined: a server that refuses or does not know ID is accepted.
  for (;;) {
    auto l = client->read_line();
    if (!l) {
      if (l.error().kind == ImapErrorKind::ConnectionLost) break;  // end of stream ends the wait
      return std::unexpected(map_imap_error(l.error()));
    }
    if (l->starts_with("a0 ")) break;
  }
  return client;
}

MailResult<std::unique_ptr<ImapClient>> imap_connect(const AccountConfig& config, const RouteInfo& route,
                                                     NetworkAccess& net, const ConnectOptions& options) {
  // The TLS context is built before any network traffic, so a bad TLS configuration fails without
  // connecting.
  auto ctx = net::TlsContext::make(options.tls);
  if (!ctx) return std::unexpected(map_tls_error(ctx.error()));

  auto socket = net.connect_tcp(route, config.imap_host, config.imap_port);
  if (!socket) return std::unexpected(map_io_error(socket.error()));
  if (auto r = set_socket_timeouts((*socket)->fd(), options.socket_timeout, options.socket_timeout); !r)
    return std::unexpected(map_io_error(r.error()));

  // Implicit TLS: the handshake runs before any IMAP byte, and the greeting and ID exchange follow
  // over TLS.
  if (config.imap_tls == TlsMode::Ssl) {
    auto tls = TlsStream::handshake(*ctx, std::move(*socket), config.imap_host);
    if (!tls) return std::unexpected(map_tls_handshake_error(tls.error()));
    return read_greeting_send_id(std::move(*tls));
  }

  // STARTTLS: greeting (not checked), STARTTLS, then TLS on the same socket.
  SocketStream* plain_socket = socket->get();
  // The raw pointer taken above stays usable after the socket moves into the client, and is used
  // later to release the descriptor.
  auto plain = std::make_unique<ImapClient>(std::move(*socket));
  if (auto g = plain->read_line(); !g) return std::unexpected(map_imap_error(g.error()));
  if (auto r = plain->run("STARTTLS"); !r) return std::unexpected(map_starttls_error(r.error()));
  // Nothing received in plain text may cross into the TLS session.
  if (plain->buffered() != 0)
    return std::unexpected(MailError::Tls("starttls failed: unexpected data after STARTTLS"));
  // The descriptor is taken out of the plain stream and the plain client is dropped. A new
  // SocketStream then wraps the same descriptor for the handshake, and the socket time-outs set
  // earlier stay on it.
  int fd = plain_socket->release();
  plain.reset();
  auto raw = std::make_unique<SocketStream>(fd);
  auto tls = TlsStream::handshake(*ctx, std::move(raw), config.imap_host);
  if (!tls) {
    // Would-block and interrupted handshakes are both reported as an interrupted STARTTLS
    // handshake.
    if (tls.error().would_block || tls.error().interrupted)
      return std::unexpected(map_starttls_error(ImapError::of(ImapErrorKind::HandshakeInterrupted)));
    return std::unexpected(map_starttls_error(ImapError{ImapErrorKind::Io, tls.error().library_text, false, {}}));
  }
  // The STARTTLS path returns without sending ID and without reading another greeting.
  return std::make_unique<ImapClient>(std::move(*tls));
}

}  // namespace vyr::imap
