// Opening one IMAP connection for an account (implicit TLS or STARTTLS, greeting check and
// identification), the mapping of every IMAP client failure to MailError, and the command-text
// rules shared by all commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/account/account_config.hpp"
#include "libs/mail-core/account/message_flags.hpp"
#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-imap/network_access.hpp"
#include "libs/mail-imap/protocol/client.hpp"

namespace vyr::imap {

inline constexpr std::chrono::seconds kSocketTimeout{20};

struct ConnectOptions {
  TlsOptions tls;
  std::chrono::milliseconds socket_timeout = kSocketTimeout;  // receive and send time-out
};

MailResult<std::unique_ptr<ImapClient>> imap_connect(const AccountConfig& config, const RouteInfo& route,
                                                     NetworkAccess& net, const ConnectOptions& options = {});
// Greeting check and "a0 ID" on a fresh implicit-TLS stream.
MailResult<std::unique_ptr<ImapClient>> read_greeting_send_id(std::unique_ptr<Stream> stream);

MailError map_io_error(const IoError& error);
MailError map_imap_error(const ImapError& error);
MailError map_tls_error(std::string_view library_text);
MailError map_tls_handshake_error(const TlsHandshakeError& error);
MailError map_starttls_error(const ImapError& error);

std::string uid_set_text(const std::vector<std::uint32_t>& uids);
std::string flags_to_imap(const MessageFlags& flags);
// "UID MOVE <set> <quoted destination>"; a CR or LF in the destination is refused.
std::expected<std::string, ImapError> uid_move_command(std::string_view uid_set, std::string_view destination);

}  // namespace vyr::imap
