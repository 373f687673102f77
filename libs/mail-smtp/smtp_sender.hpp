// Outbound delivery of one finished message over SMTP.
//
//   SmtpSender sender{Runtime::shared()};
//   MailResult<void> r = co_await sender.send(delivery);   // delivery borrowed until it completes
//
// Outcomes: success; a definite failure (nothing was delivered: a bad message, no connection, a
// negative reply of the server, or a check that stopped the transaction before MAIL FROM; a
// message over the server's advertised SIZE limit, or refused with 552 / 5.3.4, is
// MessageTooLarge; any other 5xx reply to the finished data is Protocol "message refused: " and the
// server's words); or
// Protocol "SMTP_SEND_UNCERTAIN" when the transaction broke after MAIL FROM (the server may have
// accepted the message). Nothing is retried. Bcc lines never reach the server; the data has bare CR
// and LF normalised to CRLF and leading dots doubled, so no body text can end DATA early.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "libs/common/runtime.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-smtp/message_body.hpp"
#include "libs/mail-smtp/smtp_connect.hpp"

namespace vyr::smtp {

inline constexpr std::string_view kSendUncertain = "SMTP_SEND_UNCERTAIN";
inline constexpr std::chrono::seconds kSmtpTransactionLimit{60};
inline constexpr std::chrono::seconds kSmtpQuitLimit{2};

// What a local send needs: the account, its credential and the message: the complete text in
// `raw`, or, when `body` is set, the header block (ending in CRLF CRLF) in `raw` and the body
// written in pieces while it is sent. The secret is never printed.
struct PreparedDelivery {
  AccountConfig account;
  std::string secret;
  std::string raw;
  std::shared_ptr<const MessageBody> body = nullptr;

  std::uint64_t size() const { return raw.size() + (body ? body->size() : 0); }
};

class MailSender {
 public:
  virtual ~MailSender() = default;
  virtual asio::awaitable<MailResult<void>> send(const PreparedDelivery& delivery) = 0;
};

struct SendOptions {
  std::chrono::milliseconds connect_limit = kSmtpConnectLimit;
  std::chrono::milliseconds transaction_limit = kSmtpTransactionLimit;
  DohOptions doh;
};

// The blocking send (worker threads, benchmarks).
MailResult<void> send_outbound(const PreparedDelivery& delivery, const SendOptions& options = {});

class SmtpSender final : public MailSender {
 public:
  explicit SmtpSender(Runtime& runtime, SendOptions options = {}) : runtime_(runtime), options_(std::move(options)) {}
  asio::awaitable<MailResult<void>> send(const PreparedDelivery& delivery) override;

 private:
  Runtime& runtime_;
  SendOptions options_;
};

bool is_send_uncertain(const MailError& e);

}  // namespace vyr::smtp
