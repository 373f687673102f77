#include "libs/mail-smtp/smtp_sender.hpp"

#include <functional>
#include <memory>

#include "libs/mail-smtp/downgrade.hpp"
#include "libs/mail-smtp/envelope.hpp"

namespace vyr::smtp {
namespace {

MailError uncertain() { return MailError::Protocol(std::string(kSendUncertain)); }

// A refusal for the message's size: reply 552 (at MAIL FROM under the SIZE extension, at RCPT, or
// after the data) or the enhanced status 5.3.4, whatever the reply code.
bool refused_as_too_large(const SmtpFailure& f) {
  if (!f.is_negative_reply()) return false;
  // 552 also answers a full mailbox (enhanced status 5.2.2): that is no refusal of the size.
  if (f.cause.starts_with("5.2.2")) return false;
  return f.code == 552 || f.cause.starts_with("5.3.4");
}

}  // namespace

bool is_send_uncertain(const MailError& e) {
  return e.kind() == MailErrorKind::Protocol && e.text() == kSendUncertain;
}

MailResult<void> send_outbound(const PreparedDelivery& delivery, const SendOptions& options) {
  // Every check on the message runs before any network use (the envelope comes from the header).
  if (delivery.size() > kMaxMessageBytes) return std::unexpected(MailError::InvalidArgument("Message exceeds 100 MiB"));
  auto envelope = envelope_from_raw(delivery.raw);
  if (!envelope) return std::unexpected(envelope.error());
  auto data = split_for_sending(delivery.raw);
  if (!data) return std::unexpected(data.error());
  // A streamed body follows the header block, which holds nothing after its empty line.
  const MessageBody* body = delivery.body.get();
  if (body && !data->body.empty()) return std::unexpected(MailError::Internal("message header and body overlap"));

  ConnectOptions copts;
  copts.deadline = std::chrono::steady_clock::now() + options.connect_limit;
  copts.doh = options.doh;
  auto conn = smtp_connect_blocking(delivery.account.email, delivery.secret, delivery.account, copts);
  if (!conn) return std::unexpected(conn.error());

  conn->transport().set_deadline(std::chrono::steady_clock::now() + options.transaction_limit);
  const bool body_eight_bit = body ? body->eight_bit() : has_eight_bit(data->body);
  bool eight_bit = has_eight_bit(data->header) || body_eight_bit;
  std::optional<std::string> downgraded;
  if (eight_bit && !conn->extensions().has("8BITMIME") && !(body && body_eight_bit)) {
    // Sent as 7-bit instead when the message converts faithfully (a streamed body is 7-bit: only
    // its header is rewritten).
    downgraded = downgrade_to_7bit(data->header, data->body);
    if (downgraded) eight_bit = false;
  }
  MessagePieces pieces = downgraded ? MessagePieces{*downgraded} : MessagePieces{data->header, data->body};
  // The SIZE extension: the size is declared on MAIL FROM, and a message over the server's limit
  // is refused here, before anything is sent. A streamed body ends its lines in CRLF, so it adds
  // its own length.
  std::optional<std::uint64_t> declared;
  if (conn->extensions().has("SIZE")) declared = transmitted_size(pieces) + (body ? body->size() : 0);
  const auto limit = conn->extensions().size_limit();
  const bool too_large = declared && limit && *declared > *limit;
  SmtpResult<void> result;
  std::optional<MailError> body_error;
  if (!too_large) {
    DataProducer produce = [&](DataEncoder& enc) -> SmtpResult<void> {
      for (auto piece : pieces)
        if (auto r = enc.feed(piece); !r) return r;
      if (!body) return {};
      std::optional<SmtpFailure> write_failure;
      auto written = body->write_to([&](std::string_view piece) -> MailResult<void> {
        if (auto r = enc.feed(piece); !r) {
          write_failure = r.error();
          return std::unexpected(MailError::Network(r.error().display()));
        }
        return {};
      });
      if (write_failure) return std::unexpected(*write_failure);
      if (!written) {
        // The body could not be read: the data stops short of its final ".", so the server
        // discards it.
        body_error = written.error();
        return std::unexpected(SmtpFailure::client(written.error().to_string()));
      }
      return {};
    };
    result = conn->send_mail(envelope->from, envelope->recipients, produce, eight_bit, declared);
  }

  // A body that failed to read left the server inside DATA: the connection is dropped without its
  // final ".", so nothing is delivered.
  if (body_error) return std::unexpected(*body_error);
  // Close politely; the outcome does not matter.
  conn->transport().set_deadline(std::chrono::steady_clock::now() + kSmtpQuitLimit);
  (void)conn->quit();

  if (too_large) return std::unexpected(MailError::MessageTooLarge());
  if (result) return {};
  const SmtpFailure& f = result.error();
  if (refused_as_too_large(f)) return std::unexpected(MailError::MessageTooLarge());
  // A refused recipient is named, with the server's own reply, so the user can mend that address
  // (a refusal that reads as a sign-in problem stays one).
  if (f.is_negative_reply() && !f.refused_recipient.empty()) {
    MailError classified = classify_smtp_error(f.display());
    if (classified.kind() == MailErrorKind::Auth) return std::unexpected(std::move(classified));
    return std::unexpected(recipient_refused(f.refused_recipient, std::to_string(f.code) + " " + f.cause));
  }
  // The server read the whole message and refused it (a line too long, content rules): a definite
  // refusal in the server's own words.
  if (f.kind == SmtpFailure::Kind::Permanent && conn->data_sent())
    return std::unexpected(MailError::Protocol("message refused: " + f.display()));
  // A negative reply is a definite refusal; so is any failure before MAIL FROM left us (nothing
  // can have been accepted). Anything else after MAIL FROM may have delivered the message.
  if (f.is_negative_reply() || !conn->mail_started()) return std::unexpected(classify_smtp_error(f.display()));
  return std::unexpected(uncertain());
}

asio::awaitable<MailResult<void>> SmtpSender::send(const PreparedDelivery& delivery) {
  // The job owns its copy: a cancelled caller may drop the delivery while the job still runs.
  // The job is a named value before the co_await (g++ 12 mishandles lambda captures built inside
  // a co_await expression).
  auto d = std::make_shared<const PreparedDelivery>(delivery);
  auto opts = std::make_shared<const SendOptions>(options_);
  std::function<MailResult<void>()> job = [d, opts]() { return send_outbound(*d, *opts); };
  bool failed = false;
  MailResult<void> result;
  try {
    result = co_await runtime_.blocking(std::move(job));
  } catch (const std::exception&) {
    failed = true;
  }
  if (!failed) co_return result;
  // The job was abandoned (the caller's task was cancelled while it ran): outcome unknown.
  co_return std::unexpected(uncertain());
}

}  // namespace vyr::smtp
