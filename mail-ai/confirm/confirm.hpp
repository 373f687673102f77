// Send confirmation helpers: normalising whitelist entries, finding the entry that covers a
// recipient, and the per-recipient confirmation record of a prepared send.
//
// Case is folded for ASCII letters only; every other byte compares exactly. There is no suffix
// matching: a domain rule covers exactly one domain, never its sub-domains.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::ai {

// {value, domainRule}: an address rule holds one lower-case address; a domain rule holds "@" and
// a lower-case domain.
struct WhitelistEntry {
  std::string value;
  bool domain_rule = false;
  friend bool operator==(const WhitelistEntry&, const WhitelistEntry&) = default;
};

enum class AutonomyLevel { ConfirmAll, ConfirmSend, WhitelistAuto };

struct RecipientConfirmation {
  std::string address;  // unchanged
  std::string name;     // display name, empty when none
  std::string level;    // "L1" confirmAll, "L2" confirmSend, "L3" whitelistAuto
  bool whitelisted = false;
  friend bool operator==(const RecipientConfirmation&, const RecipientConfirmation&) = default;
};

// The stored form of an entry, or nothing when the entry is to be dropped.
std::optional<WhitelistEntry> normalize_whitelist_entry(std::string_view value, bool domain_rule);

// The first address rule equal to the trimmed address (ignoring ASCII case), else the first domain
// rule equal to the part from the address's last "@"; nothing for a blank address.
std::optional<WhitelistEntry> find_address_rule(const std::vector<WhitelistEntry>& whitelist, std::string_view address);

RecipientConfirmation recipient_confirmation(const std::optional<std::string>& name, std::string_view address,
                                             AutonomyLevel level, const std::vector<WhitelistEntry>& whitelist);

}  // namespace vyr::ai
