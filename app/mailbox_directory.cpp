/*
 * Answers the assistant layer's mailbox questions from the store file. Each operation opens its
 * own read-only connection, reads accounts or messages, and returns plain failure texts.
 * eligible_mailboxes is the shared list: message_mailbox and message_mailboxes accept an owner
 * only if it appears there. require_consent and the two Gmail probes each read the account list
 * again, so nothing is cached between calls.
 */
#include "app/mailbox_directory.hpp"

#include <algorithm>

#include "app/ai/mailbox_scope.hpp"
#include "app/center/stored_accounts.hpp"
#include "libs/mail-core/storage/accounts.hpp"

namespace vyr {

std::expected<std::string, std::string> load_message_owner(store::Connection& conn, const std::string& message_id) {
  return resolve_message_mailbox(conn, message_id);
}

// An empty reader falls back to load_message_owner, so owner_reader_ is never empty afterwards.
MailboxDirectory::MailboxDirectory(std::string store_path, MessageOwnerReader owner_reader)
    : store_path_(std::move(store_path)),
      owner_reader_(owner_reader ? std::move(owner_reader) : MessageOwnerReader(load_message_owner)) {}

std::expected<std::vector<std::string>, std::string> MailboxDirectory::eligible_mailboxes() const {
  auto conn = store::Connection::open_read_only(store_path_);
  if (!conn) return std::unexpected(conn.error().to_string());
  auto accounts = store::list_accounts(*conn);
  if (!accounts) return std::unexpected(accounts.error().to_string());
  std::vector<std::string> out;
  for (const auto& account : *accounts) {
    // A failed eligibility check for one account fails the whole listing, not just that account.
    auto eligible = ai_account_eligible(*conn, account);
    if (!eligible) return std::unexpected(eligible.error().to_string());
    if (*eligible) out.push_back(account.id);
  }
  auto center = center::read_center_accounts(*conn);
  if (!center) return std::unexpected(center.error());
  // Center ids carry the "center:" prefix, which matches the form the owner reader returns for
  // center messages, so the membership test below compares like with like.
  for (const auto& mailbox : *center) out.push_back("center:" + mailbox.id);
  return out;
}

std::expected<std::string, std::string> MailboxDirectory::message_mailbox(const std::string& message_id) const {
  std::expected<std::string, std::string> owner = std::unexpected(std::string());
  {
    auto conn = store::Connection::open_read_only(store_path_);
    if (!conn) return std::unexpected(conn.error().to_string());
    owner = owner_reader_(*conn, message_id);
  }  // closed before the listing opens its own connection
  // An owner failure such as "message unavailable" is returned unchanged, without reading the
  // listing.
  if (!owner) return owner;
  auto eligible = eligible_mailboxes();
  if (!eligible) return std::unexpected(eligible.error());
  // A resolved owner that the listing leaves out, for example an account that is not eligible,
  // becomes "mailbox unavailable".
  if (std::find(eligible->begin(), eligible->end(), *owner) == eligible->end()) {
    return std::unexpected(std::string("mailbox unavailable"));
  }
  return owner;
}

std::vector<std::expected<std::string, std::string>> MailboxDirectory::message_mailboxes(
    const std::vector<std::string>& ids) const {
  std::vector<std::expected<std::string, std::string>> out;
  // An empty request returns at once without opening the store.
  if (ids.empty()) return out;
  {
    auto conn = store::Connection::open_read_only(store_path_);
    // When the connection cannot open, every id gets the same error, so the answer still has one
    // entry per id.
    if (!conn) return std::vector<std::expected<std::string, std::string>>(ids.size(), std::unexpected(conn.error().to_string()));
    for (const auto& id : ids) out.push_back(owner_reader_(*conn, id));
  }  // closed before the listing opens its own connection
  auto eligible = eligible_mailboxes();
  for (auto& owner : out) {
    if (!owner) continue;
    // A failed listing replaces only the owners that resolved; ids whose owner lookup failed keep
    // their own error.
    if (!eligible) owner = std::unexpected(eligible.error());
    else if (std::find(eligible->begin(), eligible->end(), *owner) == eligible->end())
      owner = std::unexpected(std::string("mailbox unavailable"));
  }
  return out;
}

std::expected<std::optional<AiConfig>, std::string> MailboxDirectory::require_consent(
    const std::string& account_id) const {
  auto conn = store::Connection::open_read_only(store_path_);
  if (!conn) return std::unexpected(conn.error().to_string());
  auto accounts = store::list_accounts(*conn);
  if (!accounts) return std::unexpected(accounts.error().to_string());
  // Only a Gmail app-password account with this id needs consent; if ids repeat, the first match
  // in list order is used.
  auto it = std::find_if(accounts->begin(), accounts->end(), [&](const AccountConfig& a) {
    return a.id == account_id && a.auth_method == AuthMethod::GmailAppPassword;
  });
  // An unknown id or any other sign-in method means no consent is needed, which is an empty
  // optional rather than an error.
  if (it == accounts->end()) return std::optional<AiConfig>();
  auto snapshot = gmail_ai_consent_snapshot(*conn, *it);
  if (!snapshot) return std::unexpected(snapshot.error().to_string());
  if (!*snapshot) return std::unexpected(std::string("Gmail app-password consent is required"));
  return *snapshot;
}

std::expected<std::optional<std::string>, std::string> MailboxDirectory::first_gmail_probe_account() const {
  auto conn = store::Connection::open_read_only(store_path_);
  if (!conn) return std::unexpected(conn.error().to_string());
  auto accounts = store::list_accounts(*conn);
  if (!accounts) return std::unexpected(accounts.error().to_string());
  for (const auto& a : *accounts) {
    // Enabled accounts that reach Gmail other than by app password (OAuth or a plain password):
    // while one exists, the assistant's model calls are paused.
    if (a.disabled || a.auth_method == AuthMethod::GmailAppPassword) continue;
    // Returns the first such account in listing order; a store failure is passed on as an error,
    // not as an empty result.
    if (is_gmail_account(a)) return std::optional<std::string>(a.id);
  }
  return std::optional<std::string>();
}

std::expected<bool, std::string> MailboxDirectory::gmail_probe_clear() const {
  auto first = first_gmail_probe_account();
  if (!first) return std::unexpected(first.error());
  // Clear means no enabled Gmail account reached other than by app password; hit below is the
  // exact negation, and both pass store errors through.
  return !first->has_value();
}

std::expected<bool, std::string> MailboxDirectory::gmail_probe_hit() const {
  auto first = first_gmail_probe_account();
  if (!first) return std::unexpected(first.error());
  return first->has_value();
}

}  // namespace vyr
