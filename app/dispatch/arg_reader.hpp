// Reading command arguments out of the page's JSON payload.
//
// Every argument has a kind (text, unsigned 32-bit, signed 64-bit, boolean, list of texts, a
// named record or enumeration, a list of records, any JSON value). Named records and enumerations
// are described by a `Shape`: the record's fields in declaration order with their kinds and
// presence rules, or the enumeration's texts. A record is accepted as a JSON object of its fields
// or as an array of its field values in declaration order; an enumeration as its text (or an
// object whose single member is one of its texts, with a null value).
//
// Failures are described in the JSON reader's words, e.g.
//   invalid type: string "50", expected u32
//   invalid value: integer `-1`, expected u32
//   missing field `fromAddr`
//   unknown variant `archive`, expected `trash` or `inbox`
//   invalid length 2, expected struct GlossaryTerm with 2 elements
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"

namespace vyr::dispatch {

enum class FieldKind : std::uint8_t {
  Text,
  Bool,
  U8,
  U16,
  U32,
  I64,
  TextList,
  StringMap,   // object whose every member value is a string
  Json,        // any JSON value, kept as written
  Named,       // a record or enumeration described by `shape`
  NamedList,   // an array of `shape`
};

enum class Presence : std::uint8_t {
  Required,  // missing: refused; null: refused unless the kind accepts null
  Optional,  // missing or null: absent
  Nullable,  // must be present; null allowed (kept as null)
};

struct Shape;

struct Field {
  std::string_view key;
  FieldKind kind;
  Presence presence = Presence::Required;
  const Shape* shape = nullptr;
};

struct Shape {
  enum class Type : std::uint8_t { Record, Enum, Tagged, AnyRecord };
  Type type = Type::Record;
  std::string_view name;                   // "AccountConfig", "MailClass", ...
  std::vector<Field> fields;               // Record: declaration order
  std::vector<std::string_view> variants;  // Enum: texts in declaration order
  bool deny_unknown = false;               // Record: unknown members refuse the value
  bool allow_array = true;                 // Record: the array form is accepted
  std::string_view tag;                    // Tagged: the member naming the variant
  std::vector<std::pair<std::string_view, const Shape*>> tagged;  // Tagged: text -> variant record
};

// Reads one value of the given kind. On success the normalised value (records in object form,
// unknown members dropped; absent optional members left out). On failure the reader's text.
std::expected<json::Value, std::string> read_field_value(const json::Value& v, FieldKind kind,
                                                         const Shape* shape);

// The reader's description of a JSON value in its failure texts: `null`, `boolean \`true\``,
// `integer \`5\``, `floating point \`1.5\``, `string "x"`, `sequence`, `map`.
std::string describe_unexpected(const json::Value& v);

// The shapes of the named argument types of the command table.
namespace shapes {
const Shape& account_config();
const Shape& proxy_settings();
const Shape& local_draft();
const Shape& compose_options();
const Shape& center_request();
const Shape& center_draft_action();
const Shape& mail_move_destination();
const Shape& commitment_action();
const Shape& ai_config();
const Shape& slot_config();
const Shape& glossary_term();
const Shape& autonomy_config();
const Shape& model_slot();
const Shape& notify_strictness();
const Shape& mail_class();
const Shape& rule_suggestion();
const Shape& notify_candidate();
const Shape& follow_up_row();
const Shape& unsub_row();
const Shape& text_request();
const Shape& text_scope();
const Shape& mailbox_chat_request();
const Shape& draft_send_request();
}  // namespace shapes

}  // namespace vyr::dispatch
