/*
 * Normalises whitelist entries into their stored lower-case form and finds the entry that covers a
 * recipient. It also builds the per-recipient confirmation record, whose `whitelisted` flag comes
 * from `find_address_rule`.
 */
#include "mail-ai/confirm/confirm.hpp"

#include "libs/common/ascii.hpp"

namespace vyr::ai {
namespace {

// The range from \t to \r covers tab, newline, vertical tab, form feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

}  // namespace

std::optional<WhitelistEntry> normalize_whitelist_entry(std::string_view value, bool domain_rule) {
  std::string_view t = trim(value);
  if (t.empty()) return std::nullopt;
  if (domain_rule) {
    // One leading "@" is dropped and the text is trimmed again: " @ Example.COM " becomes
    // "@example.com". "localhost" has no dot and is dropped.
    if (t.front() == '@') t = trim(t.substr(1));
    if (t.empty()) return std::nullopt;
    std::string domain = lowered(t);
    if (domain.find('.') == std::string::npos) return std::nullopt;
    return WhitelistEntry{"@" + domain, true};
  }
  std::string address = lowered(t);
  auto at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= address.size()) return std::nullopt;
  std::string_view domain = std::string_view(address).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.') return std::nullopt;
  return WhitelistEntry{std::move(address), false};
}

std::optional<WhitelistEntry> find_address_rule(const std::vector<WhitelistEntry>& whitelist, std::string_view address) {
  std::string_view a = trim(address);
  if (a.empty()) return std::nullopt;
  for (const auto& e : whitelist) {
    // An address rule wins over any domain rule, whatever order they appear in the list. Stored
    // values are trimmed again before comparing.
    if (!e.domain_rule && ascii::iequals(trim(e.value), a)) return e;
  }
  auto at = a.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view domain = a.substr(at);
  for (const auto& e : whitelist) {
    if (e.domain_rule && ascii::iequals(trim(e.value), domain)) return e;
  }
  return std::nullopt;
}

RecipientConfirmation recipient_confirmation(const std::optional<std::string>& name, std::string_view address,
                                             AutonomyLevel level, const std::vector<WhitelistEntry>& whitelist) {
  // Any level other than the first two maps to "L3".
  const char* code = level == AutonomyLevel::ConfirmAll ? "L1" : level == AutonomyLevel::ConfirmSend ? "L2" : "L3";
  return RecipientConfirmation{std::string(address), name.value_or(std::string()), code,
                               find_address_rule(whitelist, address).has_value()};
}

}  // namespace vyr::ai
