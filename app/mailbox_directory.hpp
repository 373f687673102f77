// The mailbox directory handed to the assistant layer: which mailboxes the assistant may use,
// which mailbox owns a message, and whether a Gmail app-password account's consent holds.
//
// Every operation opens its own read-only connection to the store file (busy time-out 5000 ms),
// does its reads and closes it on every path; it never touches AppState's connection or mutex,
// so it answers while that connection holds a write transaction (the file is in WAL mode).
// Failures are plain texts; store failures use the MailError display text ("storage error: ...").
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/gmail_consent.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/execution/execution.hpp"

namespace vyr {

// The assistant layer checks executions against it as its mailbox authority.
class MailboxDirectory : public ai::MailboxAuthority {
 public:
  // Which mailbox owns a message id, on an open connection: a local message's account id, or
  // "center:<mailbox id>" for a cached mail-center message; failure texts "message unavailable",
  // "message body not synchronized" or a store failure's text.
  using MessageOwnerReader =
      std::function<std::expected<std::string, std::string>(store::Connection&, const std::string&)>;

  explicit MailboxDirectory(std::string store_path, MessageOwnerReader owner_reader = {});
  virtual ~MailboxDirectory() = default;

  // Local accounts first (account-id order), then "center:" + each usable mail-center mailbox.
  std::expected<std::vector<std::string>, std::string> eligible_mailboxes() const override;
  // The owning mailbox when the assistant may use it; "mailbox unavailable" otherwise.
  virtual std::expected<std::string, std::string> message_mailbox(const std::string& message_id) const;
  // The same for several messages (one answer per id, in order) over one connection and one listing.
  virtual std::vector<std::expected<std::string, std::string>> message_mailboxes(const std::vector<std::string>& ids) const;
  // None: no consent needed; a config: the consent in force; the error "Gmail app-password
  // consent is required" when a Gmail app-password account has none.
  virtual std::expected<std::optional<AiConfig>, std::string> require_consent(const std::string& account_id) const;
  // True when no enabled account that is not an app-password account is a Gmail account.
  virtual std::expected<bool, std::string> gmail_probe_clear() const;
  // The opposite of gmail_probe_clear.
  virtual std::expected<bool, std::string> gmail_probe_hit() const;

  const std::string& store_path() const { return store_path_; }

 private:
  std::expected<std::optional<std::string>, std::string> first_gmail_probe_account() const;

  std::string store_path_;
  MessageOwnerReader owner_reader_;
};

// The default owner reader: a local message's account id from `messages`, or for a mail-center
// message id ("center:<mailbox>:<message>") its mailbox once the cached copy has a text body.
std::expected<std::string, std::string> load_message_owner(store::Connection& conn, const std::string& message_id);

}  // namespace vyr
