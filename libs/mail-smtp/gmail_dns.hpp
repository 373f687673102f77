// The Gmail direct SMTP route: the Gmail SMTP host's IPv4 addresses from a public DNS-over-HTTPS
// resolver (JSON answer form), bypassing the local resolver and every proxy, then a connection to
// the first address that answers.
//
//   resolve_gmail_smtp_addresses()  -> ascending public IPv4 list, or Network "Gmail SMTP address resolution failed"
//   read_dns_response(body)          the same from an answer body (pure)
//   connect_gmail_direct(addrs, port) -> socket, or Network "... direct connection failed" / "... timeout"
//
// Blocking: run on worker threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/network/socket.hpp"

namespace vyr::smtp {

inline constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";
inline constexpr std::string_view kDohDefaultOrigin = "https://dns.google";
inline constexpr std::size_t kDohBodyLimit = 16384;
inline constexpr std::chrono::seconds kDohRequestLimit{8};
inline constexpr std::string_view kGmailResolutionFailed = "Gmail SMTP address resolution failed";

using Ipv4 = std::array<std::uint8_t, 4>;

std::string ipv4_text(const Ipv4& a);

MailResult<std::vector<Ipv4>> read_dns_response(std::string_view body);

struct DohOptions {
  std::string origin = std::string(kDohDefaultOrigin);  // scheme://host[:port], no trailing slash
};
MailResult<std::vector<Ipv4>> resolve_gmail_smtp_addresses(const DohOptions& options = {});

struct DirectConnectBudget {
  std::chrono::milliseconds per_address{3000};
  std::chrono::milliseconds total{10000};
};
MailResult<net::Socket> connect_gmail_direct(const std::vector<Ipv4>& addresses, std::uint16_t port,
                                             const DirectConnectBudget& budget = {});

}  // namespace vyr::smtp
