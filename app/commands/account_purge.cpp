#include "app/commands/account_purge.hpp"

#include <vector>

#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/commitments.hpp"
#include "libs/mail-core/storage/events.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::commands {
namespace {

// The new-mail cursor keys of this account. A key names the account whose id, followed by ":",
// is the longest one it starts with, so an account "a" never takes the cursors of an account
// "a:b".
MailResult<std::vector<std::string>> notify_cursor_keys(store::Connection& conn, std::string_view account_id) {
  const std::string prefix = std::string(kImapNotifyCursorPrefix) + std::string(account_id) + ":";
  auto keys = store::setting_keys_with_prefix(conn, prefix);
  if (!keys) return std::unexpected(keys.error());
  auto others = store::other_account_ids(conn, account_id);
  if (!others) return std::unexpected(others.error());
  std::vector<std::string> mine;
  for (auto& key : *keys) {
    bool longer_owner = false;
    for (const auto& other : *others) {
      if (other.size() <= account_id.size()) continue;
      const std::string other_prefix = std::string(kImapNotifyCursorPrefix) + other + ":";
      if (key.starts_with(other_prefix)) longer_owner = true;
    }
    if (!longer_owner) mine.push_back(std::move(key));
  }
  return mine;
}

}  // namespace

MailResult<void> purge_account_rows(store::Connection& conn, std::string_view account_id) {
  // The empty id marks rows of no account (global label rules).
  if (account_id.empty()) return std::unexpected(MailError::InvalidArgument("account id required"));
  auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());

  const std::string id(account_id);
  for (auto prefix : {kGoogleAgentGrantPrefix, kGmailConsentPrefix}) {
    if (auto r = store::delete_setting(conn, std::string(prefix) + id); !r) return std::unexpected(r.error());
  }
  auto cursors = notify_cursor_keys(conn, account_id);
  if (!cursors) return std::unexpected(cursors.error());
  for (const auto& key : *cursors) {
    if (auto r = store::delete_setting(conn, key); !r) return std::unexpected(r.error());
  }

  // Rows that point at the account or its messages without a foreign key. Events first: an event a
  // commitment of the account was turned into goes with it.
  if (auto r = store::delete_events_of_account(conn, account_id); !r) return std::unexpected(r.error());
  if (auto r = store::delete_commitments_of_account(conn, account_id); !r) return std::unexpected(r.error());
  if (auto r = store::delete_pending_ops_of_account(conn, account_id); !r) return std::unexpected(r.error());
  if (auto r = store::delete_label_rules_of_account(conn, account_id); !r) return std::unexpected(r.error());
  // The cascade removes folders, messages and what hangs off them; the full-text rows go through
  // the trigger on fts_index.
  if (auto r = store::delete_account(conn, account_id); !r) return std::unexpected(r.error());
  return store::commit_tx(*tx);
}

}  // namespace vyr::commands
