// Reading the mail-center mailboxes kept in the settings table under "mail-center:accounts".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::center {

inline constexpr char kCenterAccountsKey[] = "mail-center:accounts";

// One mail-center account as stored: six required texts, two flags that default to false.
struct Account {
  std::string id;
  std::string connection_id;
  std::string origin;
  std::string subject;
  std::string email;
  std::string display_name;
  bool blocked = false;
  bool disabled = false;
};

// One stored account object (the `index` of the list names it in the error text).
std::expected<Account, std::string> account_from_json(const json::Value& v, std::size_t index);
// The stored form: the eight members in the order id, connectionId, origin, subject, email,
// displayName, blocked, disabled.
json::Ordered account_to_json(const Account& a);

// The usable accounts (neither blocked nor disabled) in stored order; no row gives an empty list.
// Failures are the store's or the JSON reader's own text. Reads only; takes no lock.
std::expected<std::vector<Account>, std::string> read_center_accounts(store::Connection& conn);

}  // namespace vyr::center
