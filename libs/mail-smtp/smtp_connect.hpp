// One authenticated SMTP connection for an account.
//
//   auto conn = smtp_connect_blocking(account.email, secret, account);          // worker thread
//   auto conn = co_await smtp_connect(runtime, account.email, secret, account);  // on the runtime
//
// Route: current_route(useProxy); "gmailDirect" (only Gmail app-password accounts on the Gmail SMTP
// host, 587 + startTls or 465 + ssl) resolves the host over DNS-over-HTTPS and connects to the
// addresses itself unless a proxy is in use; otherwise connect_tcp to smtpHost:smtpPort. Then
// implicit TLS or STARTTLS (the certificate must name smtpHost), "EHLO [127.0.0.1]" and AUTH:
// XOAUTH2 for OAuth accounts, else PLAIN then LOGIN. AUTH always runs. The secret never appears in
// an error text.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "libs/common/runtime.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-smtp/gmail_dns.hpp"
#include "libs/mail-smtp/smtp_client.hpp"

namespace vyr::smtp {

inline constexpr std::chrono::seconds kSmtpConnectLimit{30};

struct ConnectOptions {
  // The whole connect (route, TLS, greeting, AUTH) must finish by then; passing it yields
  // Network "SMTP connection timeout".
  Deadline deadline = std::chrono::steady_clock::now() + kSmtpConnectLimit;
  DohOptions doh;
  DirectConnectBudget direct_budget;
  net::TlsSettings tls = {};  // implicit TLS and STARTTLS
  // Called with the connected socket before anything is sent on it (a caller that may stop the
  // connect early watches it).
  std::function<void(int fd)> on_socket;
};

MailResult<SmtpConnection> smtp_connect_blocking(std::string_view user, std::string_view secret,
                                                 const AccountConfig& account, const ConnectOptions& options = {});

asio::awaitable<MailResult<SmtpConnection>> smtp_connect(Runtime& runtime, std::string user, std::string secret,
                                                         AccountConfig account, ConnectOptions options = {});

// Whether the Gmail direct route's settings hold (auth method, exact host, port and TLS pairing).
bool valid_gmail_direct_route(const AccountConfig& account);

}  // namespace vyr::smtp
