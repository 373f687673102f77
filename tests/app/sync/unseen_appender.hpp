// Another IMAP client that APPENDs unread mail (no flags), as a sender's server delivery would.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "libs/mail-imap/connection.hpp"
#include "libs/mail-imap/mail_network.hpp"
#include "libs/mail-imap/pool.hpp"

namespace vyr::sync::testing {

// Opens one session in the constructor: route, connect, then login. Each failing step throws
// runtime_error naming that step, and later appends reuse the session.
class UnseenAppender {
 public:
  UnseenAppender(const AccountConfig& config, const std::string& user, const std::string& password) {
    imap::MailNetworkAccess net;
    auto route = net.current_route(false);
    if (!route) throw std::runtime_error("route");
    auto client = imap::imap_connect(config, *route, net);
    if (!client) throw std::runtime_error("connect: " + client.error().to_string());
    auto logged = imap::login_with_rules(std::move(*client), config, user, password);
    if (!logged) throw std::runtime_error("login: " + logged.error().to_string());
    client_ = std::move(*logged);
  }
  // Passes an empty flag list so the message arrives unread. A failure is reported only as false,
  // without the error text.
  bool append(const std::string& mailbox, const std::string& raw) { return client_->append(mailbox, "", raw).has_value(); }

 private:
  std::unique_ptr<imap::ImapClient> client_;
};

}  // namespace vyr::sync::testing
