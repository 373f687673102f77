// The SMTP client: one connection over a TCP socket, plain or TLS (OpenSSL), with a deadline that
// every read and write honours. Failures are `SmtpFailure` values whose display text has the form
// "<kind phrase>: <cause>" ("permanent error (535): ...", "tls error: ...") that
// classify_smtp_error reads.
//
//   auto conn = SmtpConnection::open(std::move(transport), deadline);    // greeting + EHLO
//   conn->starttls(host);  conn->authenticate({"PLAIN","LOGIN"}, user, secret);
//   conn->send_mail(from, rcpts, message);  conn->quit();
//
// Blocking: run on worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/network/socket.hpp"
#include "libs/mail-core/network/tls_stream.hpp"
#include "libs/mail-smtp/smtp_reply.hpp"

namespace vyr::smtp {

using Deadline = std::chrono::steady_clock::time_point;

struct SmtpFailure {
  enum class Kind {
    Response,    // "response error": an unreadable or malformed reply
    Client,      // "internal client error": a check on our side before a command was sent
    Network,     // "network error": read/write failure, time-out, closed stream
    Tls,         // "tls error"
    Transient,   // "transient error (4xx)"
    Permanent,   // "permanent error (5xx)"
  };
  Kind kind = Kind::Network;
  int code = 0;        // reply code for Transient/Permanent
  std::string cause;   // underlying text (server words, OS or TLS text)
  bool timed_out = false;
  std::string refused_recipient;  // the address a negative RCPT reply refused

  std::string display() const;
  bool is_negative_reply() const { return kind == Kind::Transient || kind == Kind::Permanent; }

  static SmtpFailure client(std::string cause) { return {Kind::Client, 0, std::move(cause), false, {}}; }
  static SmtpFailure network(std::string cause, bool timed_out = false) {
    return {Kind::Network, 0, std::move(cause), timed_out, {}};
  }
  static SmtpFailure tls(std::string cause) { return {Kind::Tls, 0, std::move(cause), false, {}}; }
  static SmtpFailure response(std::string cause) { return {Kind::Response, 0, std::move(cause), false, {}}; }
  static SmtpFailure reply(const Reply& r);
};

template <class T>
using SmtpResult = std::expected<T, SmtpFailure>;

// The socket, non-blocking, plain or under the shared TLS stream (net::TlsStream: TLS 1.2 or newer
// unless the settings ask more, verified against the system trust store plus settings.ca_file, the
// certificate must name `host`). Every read and write waits at most until the deadline.
class Transport {
 public:
  explicit Transport(net::Socket sock);
  Transport(Transport&&) noexcept = default;
  Transport& operator=(Transport&&) noexcept = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void set_deadline(Deadline d);
  Deadline deadline() const { return deadline_; }

  // The handshake; a failure's text is the TLS library's (certificate errors spelled out).
  SmtpResult<void> start_tls(const std::string& host, const net::TlsSettings& settings = {});
  bool is_tls() const { return tls_.has_value(); }

  SmtpResult<void> write_all(std::string_view data);
  // At least one byte, or a failure ("connection closed" when the peer closed).
  SmtpResult<std::size_t> read_some(char* buf, std::size_t n);

 private:
  SmtpResult<void> wait(bool for_write);
  net::Socket sock_;                  // the plain socket until start_tls hands it to tls_
  std::optional<net::TlsStream> tls_;
  Deadline deadline_ = Deadline::max();
};

// Message bytes handed to DATA. The client normalises line ends and dot-stuffs on the fly.
using MessagePieces = std::vector<std::string_view>;

class DataEncoder;
// Feeds the message to DATA piece by piece (the encoder writes to the connection as it fills).
using DataProducer = std::function<SmtpResult<void>(DataEncoder&)>;

class SmtpConnection {
 public:
  // Reads the greeting and sends "EHLO <client_name>".
  static SmtpResult<SmtpConnection> open(Transport transport, std::string client_name = "[127.0.0.1]");

  const Extensions& extensions() const { return ext_; }
  Transport& transport() { return *transport_; }

  // "STARTTLS is not supported on this server" when not offered; re-sends EHLO over TLS.
  SmtpResult<void> starttls(const std::string& host, const net::TlsSettings& settings = {});
  // The first of `mechanisms` the server offers (PLAIN, LOGIN, XOAUTH2).
  SmtpResult<void> authenticate(const std::vector<std::string>& mechanisms, std::string_view user,
                                std::string_view secret);
  SmtpResult<void> noop();
  SmtpResult<void> quit();

  // MAIL FROM (with SMTPUTF8 / BODY=8BITMIME as needed, and SIZE=<declared_size> when given), RCPT
  // TO each, DATA, the message with bare CR and LF normalised to CRLF and leading dots doubled, then
  // CRLF "." CRLF. Client-side checks (SMTPUTF8, 8BITMIME) fail before MAIL FROM is sent;
  // `eight_bit` says whether the message holds bytes above 127.
  SmtpResult<void> send_mail(std::string_view from, const std::vector<std::string>& recipients,
                             const MessagePieces& message, bool eight_bit,
                             std::optional<std::uint64_t> declared_size = std::nullopt);
  // The same with the message produced in pieces while DATA is written.
  SmtpResult<void> send_mail(std::string_view from, const std::vector<std::string>& recipients,
                             const DataProducer& produce, bool eight_bit,
                             std::optional<std::uint64_t> declared_size = std::nullopt);

  // Whether a command has been sent since the connection opened that can commit a message
  // (MAIL FROM). Used by the sender to tell definite from uncertain failures.
  bool mail_started() const { return mail_started_; }
  // Whether the whole message and its final "." were written: a negative reply after that is the
  // server refusing this message.
  bool data_sent() const { return data_sent_; }

 private:
  explicit SmtpConnection(std::unique_ptr<Transport> t) : transport_(std::move(t)) {}
  SmtpResult<Reply> read_reply();
  SmtpResult<Reply> command(std::string_view line);
  SmtpResult<void> expect_positive(std::string_view line);
  SmtpResult<void> ehlo();

  std::unique_ptr<Transport> transport_;
  std::string client_name_;
  Extensions ext_;
  std::string inbuf_;
  bool mail_started_ = false;
  bool data_sent_ = false;
};

// The message's size as the SIZE extension counts it: the bytes DATA carries after line-end
// normalisation, with the CRLF that ends the last line, without doubled dots and the final ".".
std::uint64_t transmitted_size(const MessagePieces& message);

// Line-end normalisation and dot-stuffing of DATA, fed piece by piece; `finish` writes the end.
class DataEncoder {
 public:
  explicit DataEncoder(std::function<SmtpResult<void>(std::string_view)> sink) : sink_(std::move(sink)) {}
  SmtpResult<void> feed(std::string_view bytes);
  // Ends the data: CRLF "." CRLF after a message ending in CRLF gains an empty line, as every
  // message gets CRLF "." CRLF after its own last bytes.
  SmtpResult<void> finish();

 private:
  SmtpResult<void> flush();
  std::function<SmtpResult<void>(std::string_view)> sink_;
  std::string buf_;
  bool at_line_start_ = true;
  bool pending_cr_ = false;
  bool any_ = false;
};

}  // namespace vyr::smtp
