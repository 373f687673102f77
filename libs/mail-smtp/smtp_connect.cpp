/*
 * Opens one authenticated SMTP connection for an account, with every stage sharing one deadline.
 * It picks the network route first. A valid Gmail direct route on a direct (non-proxy) path
 * resolves the Gmail addresses over DNS-over-HTTPS and connects to them itself; every other case
 * uses connect_tcp to the configured host. The socket then goes into a Transport for implicit TLS
 * or a STARTTLS upgrade, greeting/EHLO and AUTH. smtp_connect runs that blocking sequence on the
 * runtime's blocking pool and turns an exception there into an Internal error.
 */
#include "libs/mail-smtp/smtp_connect.hpp"

#include <functional>
#include <memory>
#include <optional>

#include "libs/mail-core/network/connect.hpp"
#include "libs/mail-core/network/proxy.hpp"

namespace vyr::smtp {
namespace {

MailError connect_timeout() { return MailError::Network("SMTP connection timeout"); }

// A failure counts as a timeout if it says so or the deadline has already passed, so a read cut
// short near the limit is not reported as a protocol fault.
MailError from_failure(const SmtpFailure& f, Deadline deadline) {
  if (f.timed_out || std::chrono::steady_clock::now() >= deadline) return connect_timeout();
  return classify_smtp_error(f.display());
}

}  // namespace

// Only two pairings pass: 587 with StartTls and 465 with Ssl, so 465 with StartTls returns false.
bool valid_gmail_direct_route(const AccountConfig& account) {
  if (account.auth_method != AuthMethod::GmailAppPassword || account.smtp_host != kGmailSmtpHost) return false;
  return (account.smtp_port == 587 && account.smtp_tls == TlsMode::StartTls) ||
         (account.smtp_port == 465 && account.smtp_tls == TlsMode::Ssl);
}

MailResult<SmtpConnection> smtp_connect_blocking(std::string_view user, std::string_view secret,
                                                 const AccountConfig& account, const ConnectOptions& options) {
  auto route = net::current_route(account.use_proxy);
  if (!route) return std::unexpected(route.error());
  bool direct_gmail = false;
  if (account.smtp_route == SmtpRoute::GmailDirect) {
    if (!valid_gmail_direct_route(account))
      return std::unexpected(MailError::InvalidArgument("Invalid Gmail SMTP direct route"));
    // With a proxy route, a valid GmailDirect account falls back to the ordinary connect_tcp path
    // on smtp_host.
    direct_gmail = route->is_direct();
  }
  net::Socket sock;
  if (direct_gmail) {
    auto addresses = resolve_gmail_smtp_addresses(options.doh);
    if (!addresses) return std::unexpected(addresses.error());
    auto s = connect_gmail_direct(*addresses, account.smtp_port, options.direct_budget);
    if (!s) return std::unexpected(s.error());
    sock = std::move(*s);
  } else {
    auto s = net::connect_tcp(*route, account.smtp_host, account.smtp_port);
    if (!s) return std::unexpected(MailError::Network("SMTP connection: " + s.error().to_string()));
    sock = std::move(*s);
  }
  if (options.on_socket) options.on_socket(sock.fd());
  // The route and connect steps have no deadline of their own, so an overrun is caught here before
  // any SMTP traffic.
  if (std::chrono::steady_clock::now() >= options.deadline) return std::unexpected(connect_timeout());

  Transport transport(std::move(sock));
  // The deadline is set before TLS, so the handshake, greeting, STARTTLS and AUTH all count
  // against the same limit.
  transport.set_deadline(options.deadline);
  if (account.smtp_tls == TlsMode::Ssl) {
    auto t = transport.start_tls(account.smtp_host, options.tls);
    if (!t) {
      if (t.error().timed_out) return std::unexpected(connect_timeout());
      return std::unexpected(MailError::Tls("SMTP TLS: " + t.error().cause));
    }
  }
  auto conn = SmtpConnection::open(std::move(transport));
  if (!conn) return std::unexpected(from_failure(conn.error(), options.deadline));
  if (account.smtp_tls == TlsMode::StartTls) {
    auto s = conn->starttls(account.smtp_host, options.tls);
    if (!s) return std::unexpected(from_failure(s.error(), options.deadline));
  }
  // The server is offered these mechanisms in this order.
  std::vector<std::string> mechanisms =
      account.auth_method == AuthMethod::OAuth2 ? std::vector<std::string>{"XOAUTH2"}
                                                : std::vector<std::string>{"PLAIN", "LOGIN"};
  auto a = conn->authenticate(mechanisms, user, secret);
  if (!a) return std::unexpected(from_failure(a.error(), options.deadline));
  return std::move(*conn);
}

asio::awaitable<MailResult<SmtpConnection>> smtp_connect(Runtime& runtime, std::string user, std::string secret,
                                                         AccountConfig account, ConnectOptions options) {
  struct Args {
    std::string user, secret;
    AccountConfig account;
    ConnectOptions options;
  };
  // The arguments go behind a shared_ptr so the lambda stays copyable for std::function and the
  // data lives as long as any copy of the job.
  auto args = std::make_shared<Args>(Args{std::move(user), std::move(secret), std::move(account), std::move(options)});
  std::function<MailResult<SmtpConnection>()> job = [args]() {
    return smtp_connect_blocking(args->user, args->secret, args->account, args->options);
  };
  std::optional<MailResult<SmtpConnection>> result;
  try {
    // An exception from the blocking call leaves result empty, which becomes the Internal error
    // below.
    result.emplace(co_await runtime.blocking(std::move(job)));
  } catch (const std::exception&) {
  }
  if (result) co_return std::move(*result);
  co_return std::unexpected(MailError::Internal("SMTP connector task failed"));
}

}  // namespace vyr::smtp
