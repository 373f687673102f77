/*
 * Converts stored mail-center accounts between their JSON form and Account, and reads the account
 * list from its settings row. read_center_accounts fetches the row, parses it as an array and
 * passes each element to account_from_json, stopping at the first element that fails.
 * account_to_json writes the member names that account_from_json reads.
 */
#include "app/center/stored_accounts.hpp"

#include "libs/common/json.hpp"
#include "libs/mail-core/storage/settings.hpp"

namespace vyr::center {

std::expected<Account, std::string> account_from_json(const json::Value& v, std::size_t index) {
  // Error texts name the element by its position in the stored array, counting from 0, e.g.
  // "missing field `email` in account 2".
  auto where = [&](const std::string& what) { return what + " in account " + std::to_string(index); };
  if (!v.is_object()) return std::unexpected(where("invalid type: expected struct Account"));
  Account a;
  std::pair<const char*, std::string*> texts[] = {{"id", &a.id},         {"connectionId", &a.connection_id},
                                                  {"origin", &a.origin}, {"subject", &a.subject},
                                                  {"email", &a.email},   {"displayName", &a.display_name}};
  // All six texts are required. The first member that is missing or not a string ends parsing with
  // its own message.
  for (auto& [key, field] : texts) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(where(std::string("missing field `") + key + "`"));
    if (!it->is_string()) return std::unexpected(where(std::string("invalid type for `") + key + "`, expected a string"));
    *field = it->get<std::string>();
  }
  std::pair<const char*, bool*> flags[] = {{"blocked", &a.blocked}, {"disabled", &a.disabled}};
  for (auto& [key, field] : flags) {
    auto it = v.find(key);
    // A missing flag keeps its default of false, but a flag that is present must be a boolean.
    // Members other than these eight are ignored.
    if (it == v.end()) continue;
    if (!it->is_boolean()) return std::unexpected(where(std::string("invalid type for `") + key + "`, expected a boolean"));
    *field = it->get<bool>();
  }
  return a;
}

json::Ordered account_to_json(const Account& a) {
  json::Ordered o = json::Ordered::object();
  o["id"] = a.id;
  o["connectionId"] = a.connection_id;
  o["origin"] = a.origin;
  o["subject"] = a.subject;
  o["email"] = a.email;
  o["displayName"] = a.display_name;
  o["blocked"] = a.blocked;
  o["disabled"] = a.disabled;
  return o;
}

std::expected<std::vector<Account>, std::string> read_center_accounts(store::Connection& conn) {
  auto row = store::get_setting(conn, kCenterAccountsKey);
  if (!row) return std::unexpected(row.error().to_string());
  std::vector<Account> out;
  // A missing row is read as an empty list, not as an error.
  if (!*row) return out;
  auto doc = json::read(**row);
  if (!doc) return std::unexpected(doc.error().display());
  if (!doc->is_array()) return std::unexpected(std::string("invalid type: expected a sequence of Account"));
  std::size_t index = 0;
  for (const auto& item : *doc) {
    auto account = account_from_json(item, index++);
    if (!account) return std::unexpected(account.error());
    // Blocked and disabled accounts are still parsed, so a malformed one fails the whole read, but
    // they are left out of the result.
    if (account->blocked || account->disabled) continue;
    out.push_back(std::move(*account));
  }
  return out;
}

}  // namespace vyr::center
