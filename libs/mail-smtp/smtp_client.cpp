/*
 * Runs an SMTP session over a non-blocking socket that can be upgraded to TLS. Transport does raw
 * reads and writes, waiting for readiness until its deadline; SmtpConnection builds commands and
 * reads replies through it; DataEncoder frames message bytes for DATA. OS and TLS failures are
 * mapped to SmtpFailure kinds whose display text callers read. A connection must be opened (220
 * greeting, then EHLO) before starttls, authenticate or send_mail, and starttls re-runs EHLO so
 * the extensions come from the TLS session. inbuf_ holds reply bytes not yet consumed, shared by
 * read_reply and the starttls check.
 */
#include "libs/mail-smtp/smtp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "libs/common/base64.hpp"

namespace vyr::smtp {
namespace {

// ETIMEDOUT and EAGAIN both read "operation timed out"; any other errno gives the system message
// followed by "(os error N)".
std::string errno_text(int err) {
  if (err == ETIMEDOUT || err == EAGAIN) return "operation timed out";
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// An empty detail falls back to a fixed text so the failure's display never ends in an empty
// cause.
std::string library_text(const net::TlsFailure& f) { return f.detail.empty() ? "unknown TLS failure" : f.detail; }

// A failed read or write of the TLS stream.
SmtpFailure stream_failure(const net::TlsFailure& f) {
  using K = net::TlsFailure::Kind;
  // Timeouts, OS errors and closes are network failures, and only TimedOut sets timed_out;
  // truncation, verification and protocol errors fall through to a TLS failure.
  switch (f.kind) {
    case K::TimedOut: return SmtpFailure::network("operation timed out", true);
    case K::Os: return SmtpFailure::network(errno_text(f.os_error));
    case K::Closed: return SmtpFailure::network("connection closed");
    case K::Truncated:
    case K::Verify:
    case K::Protocol: break;
  }
  return SmtpFailure::tls(library_text(f));
}

// A failed handshake: every failure is a TLS failure, certificate failures spelled out.
SmtpFailure handshake_failure(const net::TlsFailure& f) {
  using K = net::TlsFailure::Kind;
  // Every handshake failure is a TLS failure; only Verify uses the reason text without the
  // "handshake: " prefix.
  switch (f.kind) {
    case K::TimedOut: return SmtpFailure::tls("handshake: operation timed out");
    case K::Os: return SmtpFailure::tls("handshake: " + errno_text(f.os_error));
    case K::Closed: return SmtpFailure::tls("handshake: connection closed");
    case K::Verify: return SmtpFailure::tls(f.reason);
    case K::Truncated:
    case K::Protocol: break;
  }
  return SmtpFailure::tls("handshake: " + library_text(f));
}

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

}  // namespace

// The head depends on the kind, and a non-empty cause is appended, e.g. Permanent, code 535, cause
// "auth failed" gives "permanent error (535): auth failed".
std::string SmtpFailure::display() const {
  std::string head;
  switch (kind) {
    case Kind::Response: head = "response error"; break;
    case Kind::Client: head = "internal client error"; break;
    case Kind::Network: head = "network error"; break;
    case Kind::Tls: head = "tls error"; break;
    case Kind::Transient: head = "transient error (" + std::to_string(code) + ")"; break;
    case Kind::Permanent: head = "permanent error (" + std::to_string(code) + ")"; break;
  }
  if (cause.empty()) return head;
  return head + ": " + cause;
}

SmtpFailure SmtpFailure::reply(const Reply& r) {
  SmtpFailure f;
  // 4xx replies become Transient and 5xx Permanent; any other code is a Response failure with the
  // code written into the cause.
  f.kind = r.transient() ? Kind::Transient : r.permanent() ? Kind::Permanent : Kind::Response;
  f.code = r.code;
  f.cause = r.text();
  // E.g. code 250 with text "ok" where something else was required gives "unexpected reply 250:
  // ok".
  if (f.kind == Kind::Response) f.cause = "unexpected reply " + std::to_string(r.code) + ": " + f.cause;
  return f;
}

// ---- Transport ----

Transport::Transport(net::Socket sock) : sock_(std::move(sock)) {
  // Non-blocking mode makes send and recv return EAGAIN instead of blocking past the deadline; if
  // F_GETFL fails the flags are left unchanged.
  if (sock_.valid()) {
    int fl = ::fcntl(sock_.fd(), F_GETFL, 0);
    if (fl >= 0) ::fcntl(sock_.fd(), F_SETFL, fl | O_NONBLOCK);
  }
}

void Transport::set_deadline(Deadline d) {
  // The TLS stream gets the same deadline, so both layers stop waiting at the same time.
  deadline_ = d;
  if (tls_) tls_->set_deadline(d);
}

SmtpResult<void> Transport::wait(bool for_write) {
  auto w = net::wait_ready(sock_.fd(), for_write, deadline_);
  if (!w) return std::unexpected(stream_failure(w.error()));
  return {};
}

SmtpResult<void> Transport::start_tls(const std::string& host, const net::TlsSettings& settings) {
  auto ctx = net::TlsContext::make(settings);
  if (!ctx) return std::unexpected(SmtpFailure::tls(ctx.error()));
  // The socket moves into the TLS stream and the handshake honours deadline_; on success every
  // later read and write goes through tls_.
  auto tls = net::TlsStream::connect(*ctx, std::move(sock_), host, deadline_);
  if (!tls) return std::unexpected(handshake_failure(tls.error()));
  tls_.emplace(std::move(*tls));
  return {};
}

SmtpResult<void> Transport::write_all(std::string_view data) {
  if (tls_) {
    auto w = tls_->write_all(data);
    if (!w) return std::unexpected(stream_failure(w.error()));
    return {};
  }
  while (!data.empty()) {
    // Each send is capped at 1 MiB (1 << 20 = 1,048,576 bytes); a partial send only drops the
    // bytes sent and loops.
    std::size_t chunk = data.size() > (1u << 20) ? (1u << 20) : data.size();
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE.
    ssize_t n = ::send(sock_.fd(), data.data(), chunk, MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // EINTR retries at once; EAGAIN waits until the socket is writable or the deadline passes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto w = wait(true);
      if (!w) return w;
      continue;
    }
    return std::unexpected(SmtpFailure::network(errno_text(errno)));
  }
  return {};
}

SmtpResult<std::size_t> Transport::read_some(char* buf, std::size_t n) {
  if (tls_) {
    auto k = tls_->read_some(buf, n);
    if (!k) return std::unexpected(stream_failure(k.error()));
    // A zero-byte TLS read counts as a close, matching a plain recv returning 0.
    if (*k == 0) return std::unexpected(SmtpFailure::network("connection closed"));
    return *k;
  }
  while (true) {
    ssize_t k = ::recv(sock_.fd(), buf, n, 0);
    if (k > 0) return static_cast<std::size_t>(k);
    if (k == 0) return std::unexpected(SmtpFailure::network("connection closed"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = wait(false);
      if (!w) return std::unexpected(w.error());
      continue;
    }
    return std::unexpected(SmtpFailure::network(errno_text(errno)));
  }
}

// ---- DataEncoder ----

SmtpResult<void> DataEncoder::flush() {
  // The buffer is cleared even when the sink fails.
  if (buf_.empty()) return {};
  auto r = sink_(buf_);
  buf_.clear();
  return r;
}

// State carries across pieces: pending_cr_ holds a CR whose LF may start the next piece, and
// at_line_start_ drives dot-stuffing. E.g. "a\r" then "\n.b" gives "a\r\n..b".
SmtpResult<void> DataEncoder::feed(std::string_view bytes) {
  if (!bytes.empty()) any_ = true;
  while (!bytes.empty()) {
    char c = bytes.front();
    // A waiting CR always ends a line; a following LF is absorbed into that pair, and any other
    // byte is processed normally, so a bare CR becomes CRLF.
    if (pending_cr_) {
      pending_cr_ = false;
      buf_ += "\r\n";
      at_line_start_ = true;
      if (c == '\n') {  // CR LF: one line end
        bytes.remove_prefix(1);
        continue;
      }
    }
    if (c == '\r') {
      pending_cr_ = true;
      bytes.remove_prefix(1);
      continue;
    }
    if (c == '\n') {  // bare LF
      buf_ += "\r\n";
      at_line_start_ = true;
      bytes.remove_prefix(1);
      continue;
    }
    // A line starting with "." gets a second dot, e.g. ".x" is sent as "..x".
    if (at_line_start_ && c == '.') buf_ += '.';
    at_line_start_ = false;
    // The rest of the line up to its break goes over as it is.
    std::size_t run = bytes.find_first_of("\r\n");
    if (run == std::string_view::npos) run = bytes.size();
    buf_.append(bytes.data(), run);
    bytes.remove_prefix(run);
    // The buffer is flushed once it reaches 65536 bytes; one long run can push it past that before
    // the check.
    if (buf_.size() >= 65536)
      if (auto r = flush(); !r) return r;
  }
  if (buf_.size() >= 65536) return flush();
  return {};
}

// Follows feed's line-end rules without dot-stuffing: CRLF, bare CR and bare LF count 2 and other
// bytes 1, plus 2 for the CRLF before the final dot. E.g. "a\nb" gives 1+2+1+2 = 6.
std::uint64_t transmitted_size(const MessagePieces& message) {
  std::uint64_t n = 0;
  bool pending_cr = false;
  for (auto piece : message) {
    for (char c : piece) {
      if (pending_cr) {
        pending_cr = false;
        n += 2;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        pending_cr = true;
        continue;
      }
      n += c == '\n' ? 2 : 1;
    }
  }
  if (pending_cr) n += 2;
  return n + 2;
}

SmtpResult<void> DataEncoder::finish() {
  // A trailing CR becomes CRLF, then "\r\n.\r\n" is always appended.
  if (pending_cr_) {
    pending_cr_ = false;
    buf_ += "\r\n";
  }
  buf_ += "\r\n.\r\n";
  return flush();
}

// ---- SmtpConnection ----

SmtpResult<Reply> SmtpConnection::read_reply() {
  // A fresh ReplyReader collects the lines of one reply; bytes after its last line stay in inbuf_
  // for the next call.
  ReplyReader reader;
  while (true) {
    std::size_t nl;
    while ((nl = inbuf_.find('\n')) == std::string::npos) {
      // With no newline yet, a buffer over kReplyLineLimit + 2 bytes fails instead of growing;
      // otherwise up to 4096 more bytes are read.
      if (inbuf_.size() > kReplyLineLimit + 2) return std::unexpected(SmtpFailure::response("reply line too long"));
      char buf[4096];
      auto n = transport_->read_some(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      inbuf_.append(buf, *n);
    }
    std::string_view line(inbuf_.data(), nl);
    // Stripping an optional CR accepts both CRLF and bare LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto step = reader.feed_line(line);
    // The line is consumed before its result is checked, so an error still leaves inbuf_ past it.
    inbuf_.erase(0, nl + 1);
    if (step.error) return std::unexpected(SmtpFailure::response(*step.error));
    if (step.reply) return std::move(*step.reply);
  }
}

SmtpResult<Reply> SmtpConnection::command(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  auto w = transport_->write_all(out);
  if (!w) return std::unexpected(w.error());
  return read_reply();
}

SmtpResult<void> SmtpConnection::expect_positive(std::string_view line) {
  auto r = command(line);
  if (!r) return std::unexpected(r.error());
  if (!r->positive()) return std::unexpected(SmtpFailure::reply(*r));
  return {};
}

SmtpResult<void> SmtpConnection::ehlo() {
  auto r = command("EHLO " + client_name_);
  if (!r) return std::unexpected(r.error());
  if (!r->positive()) return std::unexpected(SmtpFailure::reply(*r));
  ext_ = parse_ehlo(*r);
  return {};
}

SmtpResult<SmtpConnection> SmtpConnection::open(Transport transport, std::string client_name) {
  SmtpConnection c(std::make_unique<Transport>(std::move(transport)));
  c.client_name_ = std::move(client_name);
  auto greeting = c.read_reply();
  if (!greeting) return std::unexpected(greeting.error());
  // Only a 220 greeting proceeds; anything else (e.g. 554) becomes a reply failure.
  if (greeting->code != 220) return std::unexpected(SmtpFailure::reply(*greeting));
  auto e = c.ehlo();
  if (!e) return std::unexpected(e.error());
  return c;
}

SmtpResult<void> SmtpConnection::starttls(const std::string& host, const net::TlsSettings& settings) {
  // Checked against the extensions from the latest EHLO.
  if (!ext_.has("STARTTLS")) return std::unexpected(SmtpFailure::client("STARTTLS is not supported on this server"));
  auto r = command("STARTTLS");
  if (!r) return std::unexpected(r.error());
  if (r->code != 220) return std::unexpected(SmtpFailure::reply(*r));
  // Bytes the server sent before the handshake would be injected plaintext: refuse them.
  if (!inbuf_.empty()) return std::unexpected(SmtpFailure::tls("unexpected data before the TLS handshake"));
  auto t = transport_->start_tls(host, settings);
  if (!t) return t;
  // EHLO again over TLS replaces ext_ with what the server offers after the upgrade.
  return ehlo();
}

SmtpResult<void> SmtpConnection::authenticate(const std::vector<std::string>& mechanisms, std::string_view user,
                                              std::string_view secret) {
  std::string chosen;
  // The caller's order decides which mechanism is chosen; the server's order does not matter.
  for (const auto& m : mechanisms) {
    if (ext_.has_auth(m)) {
      chosen = m;
      break;
    }
  }
  if (chosen.empty()) return std::unexpected(SmtpFailure::client("No compatible authentication mechanism was found"));
  std::vector<std::string> answers;  // responses to successive 334 challenges
  std::string first;
  // PLAIN sends NUL user NUL secret, base64, as an initial response, so any 334 challenge gets an
  // empty answer.
  if (chosen == "PLAIN") {
    std::string s;
    s += '\0';
    s += user;
    s += '\0';
    s += secret;
    first = "AUTH PLAIN " + base64_encode(s);
  } else if (chosen == "LOGIN") {
    // LOGIN answers the first two 334 challenges with the base64 user, then the secret.
    first = "AUTH LOGIN";
    answers = {base64_encode(user), base64_encode(secret)};
  } else {
    // Any chosen name other than PLAIN and LOGIN is sent in the XOAUTH2 form, fields separated by
    // \x01.
    std::string s = "user=" + std::string(user) + "\x01" + "auth=Bearer " + std::string(secret) + "\x01\x01";
    first = "AUTH XOAUTH2 " + base64_encode(s);
  }
  auto r = command(first);
  std::size_t challenges = 0;
  while (r && r->code == 334) {
    // More than 10 challenges aborts with a client failure.
    if (++challenges > 10) return std::unexpected(SmtpFailure::client("Unexpected number of challenges"));
    // XOAUTH2 errors arrive as a challenge holding JSON; an empty answer asks for the final reply.
    std::string answer = challenges <= answers.size() ? answers[challenges - 1] : std::string();
    r = command(answer);
  }
  if (!r) return std::unexpected(r.error());
  if (!r->positive()) return std::unexpected(SmtpFailure::reply(*r));
  return {};
}

SmtpResult<void> SmtpConnection::noop() { return expect_positive("NOOP"); }

SmtpResult<void> SmtpConnection::quit() { return expect_positive("QUIT"); }

SmtpResult<void> SmtpConnection::send_mail(std::string_view from, const std::vector<std::string>& recipients,
                                           const MessagePieces& message, bool eight_bit,
                                           std::optional<std::uint64_t> declared_size) {
  // Feeds each piece in order and stops at the first sink failure.
  return send_mail(
      from, recipients,
      [&message](DataEncoder& enc) -> SmtpResult<void> {
        for (auto piece : message)
          if (auto r = enc.feed(piece); !r) return r;
        return {};
      },
      eight_bit, declared_size);
}

SmtpResult<void> SmtpConnection::send_mail(std::string_view from, const std::vector<std::string>& recipients,
                                           const DataProducer& produce, bool eight_bit,
                                           std::optional<std::uint64_t> declared_size) {
  // SMTPUTF8 is needed when the sender or any recipient holds a byte above 127.
  bool utf8 = has_non_ascii(from);
  for (const auto& r : recipients) utf8 = utf8 || has_non_ascii(r);
  std::string params;
  if (utf8) {
    if (!ext_.has("SMTPUTF8"))
      return std::unexpected(SmtpFailure::client("Envelope contains non-ascii chars but server does not support SMTPUTF8"));
    params += " SMTPUTF8";
  }
  if (eight_bit) {
    if (!ext_.has("8BITMIME"))
      return std::unexpected(SmtpFailure::client("Message contains non-ascii chars but server does not support 8BITMIME"));
    params += " BODY=8BITMIME";
  }
  // The SIZE value is passed on as given; transmitted_size can compute it.
  if (declared_size) params += " SIZE=" + std::to_string(*declared_size);
  // Set before MAIL FROM is written, so even a failure while sending it counts as a started
  // transaction.
  mail_started_ = true;
  auto m = expect_positive("MAIL FROM:<" + std::string(from) + ">" + params);
  if (!m) return m;
  for (const auto& r : recipients) {
    auto rc = expect_positive("RCPT TO:<" + r + ">");
    if (!rc) {
      SmtpFailure f = std::move(rc.error());
      // refused_recipient is set only for 4xx/5xx replies, not for network or response failures.
      if (f.is_negative_reply()) f.refused_recipient = r;
      return std::unexpected(std::move(f));
    }
  }
  auto d = command("DATA");
  if (!d) return std::unexpected(d.error());
  if (d->code != 354) return std::unexpected(SmtpFailure::reply(*d));
  // The encoder writes straight to the transport whenever its buffer flushes.
  DataEncoder enc([this](std::string_view bytes) { return transport_->write_all(bytes); });
  if (auto w = produce(enc); !w) return w;
  if (auto w = enc.finish(); !w) return w;
  // Set once the final dot is written and before the reply is read, so a later failure is known to
  // follow a complete message.
  data_sent_ = true;
  auto fin = read_reply();
  if (!fin) return std::unexpected(fin.error());
  if (!fin->positive()) return std::unexpected(SmtpFailure::reply(*fin));
  return {};
}

}  // namespace vyr::smtp
