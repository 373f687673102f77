// Recipient and sender texts as users type them, read as RFC 5322 mailbox lists.
//
//   parse_address_list("Ann <a@x.org>; b@y.org")  -> [{Ann, a@x.org}, {none, b@y.org}]
//
// ";" and the full-width "，" and "；" separate entries like "," (not inside a quoted display name).
// Every failure is InvalidArgument "Invalid email address or header".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::smtp {

inline constexpr std::string_view kInvalidAddress = "Invalid email address or header";

struct Mailbox {
  std::optional<std::string> name;  // display name, unquoted and unescaped; none when absent or blank
  std::string address;              // local-part "@" domain as written
  bool operator==(const Mailbox&) const = default;
};

MailResult<std::vector<Mailbox>> parse_address_list(std::string_view text);

// Exactly one mailbox (an address with or without display name).
MailResult<Mailbox> parse_single_mailbox(std::string_view text);

// The entry of a list that parse_address_list refuses, for a refusal that names it: the first
// entry between separators (outside quotes and comments) that does not read as one mailbox,
// trimmed of blanks; the whole text trimmed when no single entry is to blame (an unclosed quote or
// comment across entries, a list of separators only). None when the list reads.
std::optional<std::string> first_refused_entry(std::string_view text);

// The refusal of a recipient field (named `field`: "收件人", "抄送", "密送") whose text does not
// read as an address list: it names the field and the first refused entry, cut as the argument
// reader cuts a value it echoes and with its control characters written as escapes
// (json::echo_visible), e.g. "收件人地址格式不正确：lisi@@example.com" or
// "收件人地址格式不正确：bob@x.org\r\nBcc: eve@y.org". None when the text is blank or reads.
std::optional<std::string> malformed_recipient_text(std::string_view field, std::string_view text);

// True when `local` is a dot-atom or quoted-string local part and `domain` a dot-atom domain or a
// domain literal, as the parser accepts them.
bool is_valid_local_part(std::string_view local);
bool is_valid_domain(std::string_view domain);

}  // namespace vyr::smtp
