// Typed IMAP server responses, as the parser produces them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vyr::imap {

enum class Status { Ok, No, Bad, Bye, PreAuth };

// resp-text: an optional bracketed response code and the human-readable text.
struct ResponseText {
  std::string code;       // upper-cased code atom ("UIDVALIDITY"), empty when none
  std::string code_args;  // the rest of the bracketed code, as sent
  std::string text;       // the text after status and code
};

// A generic parenthesised value of a FETCH item.
struct SExp {
  enum class Type { Nil, Atom, String, List } type = Type::Nil;
  std::string str;          // Atom or String (quoted or literal) bytes
  std::vector<SExp> list;
};

struct FetchItem {
  std::string name;  // upper-cased name including any section, e.g. "BODY[]", "BODY[HEADER.FIELDS (...)]"
  SExp value;
};

struct Tagged {
  std::string tag;
  Status status;
  ResponseText text;
};
struct Continuation {
  std::string text;  // the rest of the line after "+ " (CR LF removed)
};
struct StatusResponse {  // * OK/NO/BAD/BYE/PREAUTH
  Status status;
  ResponseText text;
};
struct CapabilityData { std::vector<std::string> caps; };
struct ListData {
  std::vector<std::string> attributes;  // as sent, e.g. "\\HasNoChildren"
  std::optional<std::string> delimiter;
  std::string name;
};
struct FlagsData { std::vector<std::string> flags; };
struct ExistsData { std::uint32_t n; };
struct RecentData { std::uint32_t n; };
struct ExpungeData { std::uint32_t n; };
struct SearchData { std::vector<std::uint32_t> ids; };
struct StatusData {
  std::string mailbox;
  std::map<std::string, std::uint64_t> items;  // upper-cased item names
};
struct FetchData {
  std::uint32_t seq = 0;
  std::vector<FetchItem> items;
  bool malformed = false;  // the item list could not be parsed; items holds what was read
  const FetchItem* find(std::string_view name) const;
  std::optional<std::uint32_t> uid() const;
  // FLAGS item as a list of flag texts, when present.
  std::optional<std::vector<std::string>> flags() const;
};
struct OtherData { std::string keyword; };

using Untagged = std::variant<StatusResponse, CapabilityData, ListData, FlagsData, ExistsData, RecentData,
                              ExpungeData, SearchData, StatusData, FetchData, OtherData>;

using Response = std::variant<Tagged, Continuation, Untagged>;

}  // namespace vyr::imap
