// Shape-driven reading on top of the shared record readers (libs/common/json_record.hpp): the
// primitive kinds, records and their failure texts are theirs; this file walks the shapes.
#include "app/dispatch/arg_reader.hpp"

#include "libs/common/json_record.hpp"

namespace vyr::dispatch {
namespace {

using Node = json::Node<json::Value>;
using json::RecordError;
using json::RecordErrorKind;
using Result = std::expected<json::Value, std::string>;

// Turns a record reader's error into its message text, so every failure this file returns is the
// reader's plain text.
std::unexpected<std::string> fail(const RecordError& e) { return std::unexpected(e.message()); }

// Hands the type check and conversion to Node::as<T>, then builds the result from the converted T
// rather than copying the input node.
template <class T>
Result read_as(const Node& node) {
  auto v = node.as<T>();
  if (!v) return fail(v.error());
  return json::Value(std::move(*v));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the variant list of a failure text.
std::string variant_list(const std::vector<std::string_view>& names) {
  // With an empty list the text still completes a sentence such as "expected there are no
  // variants".
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  // Three or more names: {"a", "b", "c"} gives "one of `a`, `b`, `c`"; one or two names return
  // earlier without the "one of" lead.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string struct_name(const Shape& shape) { return "struct " + std::string(shape.name); }

// Declared ahead because read_fields and read_node call each other through read_shape when records
// nest.
Result read_node(const Node& node, FieldKind kind, const Shape* shape);

// Accepts a string, or an object with exactly one member whose value is null, and returns the
// matched text as a plain string. So {"trash": null} and "trash" both come out as "trash".
Result read_enum(const Node& node, const Shape& shape) {
  const json::Value& v = node.value();
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = &v.begin().key();  // the object form of a unit variant: {"text": null}
  } else {
    return fail(node.error(RecordErrorKind::invalid_type, "enum " + std::string(shape.name)));
  }
  // The comparison is exact, so case matters. The text sent is returned unchanged.
  for (std::string_view variant : shape.variants) {
    if (variant == *text) return json::Value(*text);
  }
  // The failure lists every variant of the shape and records the text that was received. For
  // MoveDestination with "archive" the list reads "`trash` or `inbox`".
  RecordError e = node.error(RecordErrorKind::unknown_variant, variant_list(shape.variants));
  e.set_unexpected_text(*text);
  return fail(e);
}

// The listed fields in declaration order; the first failure in that order is the one reported.
Result read_fields(const json::Record<json::Value>& record, const Shape& shape) {
  // A fresh object that receives only the listed fields, so any member not in shape.fields is left
  // out of the normalised value.
  json::Value out = json::Value::object();
  for (const Field& f : shape.fields) {
    std::optional<Node> node;
    // An Optional field that is missing or null is skipped, and its key does not appear in the
    // output at all.
    if (f.presence == Presence::Optional) {
      node = record.get(f.key);  // missing or null: absent
      if (!node) continue;
    } else {
      // Required and Nullable fields both must be present. A null Nullable is kept as null, while
      // a null Required field goes on to read_node, where its kind decides whether null is
      // accepted.
      auto needed = record.need(f.key);
      if (!needed) return fail(needed.error());
      node = std::move(*needed);
      if (node->is_null() && f.presence == Presence::Nullable) {
        out[std::string(f.key)] = nullptr;
        continue;
      }
    }
    // The field's shape travels with it, so a Named or NamedList field recurses into read_shape
    // for its nested record or enumeration.
    auto value = read_node(*node, f.kind, f.shape);
    // The walk stops at the first failing field, so later fields are never checked.
    if (!value) return value;
    out[std::string(f.key)] = std::move(*value);
  }
  return out;
}

// Collects the field keys in declaration order; read_record passes them to node.record together
// with the struct name.
std::vector<std::string> field_names(const Shape& shape) {
  std::vector<std::string> names;
  for (const Field& f : shape.fields) names.emplace_back(f.key);
  return names;
}

Result read_record(const Node& node, const Shape& shape) {
  // The array form is offered only when allow_array is set and deny_unknown is not, so a closed
  // record must arrive as an object.
  auto record = node.record(struct_name(shape), field_names(shape), shape.allow_array && !shape.deny_unknown);
  if (!record) return fail(record.error());
  if (shape.deny_unknown) {
    // A closed record: any member it does not list refuses the value.
    for (auto it = node.value().begin(); it != node.value().end(); ++it) {
      // Checks every member of the object against the field list. The first member in the object's
      // iteration order that matches no field is the one reported.
      bool known = false;
      for (const Field& f : shape.fields) known = known || f.key == it.key();
      if (known) continue;
      std::vector<std::string_view> keys;
      for (const Field& f : shape.fields) keys.push_back(f.key);
      // Builds its own text instead of a RecordError: the key goes through echo_head and
      // echo_size, and all field keys are listed. For ChatTurn the list is "one of `sessionId`,
      // `operationId`, `userMessage`".
      return std::unexpected("unknown field `" + json::echo_head(it.key()) + "`" + json::echo_size(it.key()) +
                             ", expected " + variant_list(keys));
    }
  }
  // The members are read from the record that node.record produced, not from the raw node.
  return read_fields(*record, shape);
}

// The tag member's string picks a variant record, and that record is then read from the same whole
// object, which still holds the tag member.
Result read_tagged(const Node& node, const Shape& shape) {
  if (!node.value().is_object()) {
    return fail(node.error(RecordErrorKind::invalid_type, "internally tagged enum " + std::string(shape.name)));
  }
  auto tag_it = node.value().find(std::string(shape.tag));
  if (tag_it == node.value().end()) {
    // A missing tag is a missing_field failure whose key is set to the tag, which is "kind" for
    // TextScope.
    RecordError e = node.error(RecordErrorKind::missing_field, std::string(shape.name));
    e.key = std::string(shape.tag);
    return fail(e);
  }
  Node tag = node.child(*tag_it, std::string(shape.tag));
  // The names are gathered before the type check so that an unknown tag can list them at the end.
  std::vector<std::string_view> names;
  for (const auto& [name, variant] : shape.tagged) names.push_back(name);
  if (!tag.value().is_string()) return fail(tag.error(RecordErrorKind::invalid_type, "variant identifier"));
  for (const auto& [name, variant] : shape.tagged) {
    if (name != tag.value().get_ref<const std::string&>()) continue;
    auto body = read_record(node, *variant);
    if (!body) return body;
    (*body)[std::string(shape.tag)] = std::string(name);
    return body;
  }
  RecordError e = tag.error(RecordErrorKind::unknown_variant, variant_list(names));
  e.set_unexpected_text(tag.value().get_ref<const std::string&>());
  return fail(e);
}

// Chooses the reader by shape.type. Only AnyRecord is handled inline, because it checks nothing
// but the outer form.
Result read_shape(const Node& node, const Shape& shape) {
  switch (shape.type) {
    case Shape::Type::Enum:
      return read_enum(node, shape);
    case Shape::Type::Tagged:
      return read_tagged(node, shape);
    case Shape::Type::AnyRecord:
      // A record whose members its own reader checks: only its outer form is checked here.
      if (node.value().is_object() || node.value().is_array()) return node.value();
      // An AnyRecord that is neither an object nor an array is refused, with "struct <name>" as
      // the expected type.
      return fail(node.error(RecordErrorKind::invalid_type, struct_name(shape)));
    case Shape::Type::Record:
      return read_record(node, shape);
  }
  // Reached only if shape.type holds a value outside the four enumerators.
  return std::unexpected(std::string("unknown argument shape"));
}

// Maps each FieldKind to its reader. The primitive kinds go through read_as; the named kinds need
// a non-null shape.
Result read_node(const Node& node, FieldKind kind, const Shape* shape) {
  switch (kind) {
    case FieldKind::Text: return read_as<std::string>(node);
    case FieldKind::Bool: return read_as<bool>(node);
    case FieldKind::U8: return read_as<std::uint8_t>(node);
    case FieldKind::U16: return read_as<std::uint16_t>(node);
    case FieldKind::U32: return read_as<std::uint32_t>(node);
    case FieldKind::I64: return read_as<std::int64_t>(node);
    case FieldKind::TextList: return read_as<std::vector<std::string>>(node);
    case FieldKind::StringMap: {
      // Every member value must be a string, and the first member that is not stops the read. On
      // success the original object is returned unchanged.
      if (!node.value().is_object()) return fail(node.error(RecordErrorKind::invalid_type, "a map"));
      for (auto it = node.value().begin(); it != node.value().end(); ++it) {
        auto s = node.child(*it, it.key()).as<std::string>();
        if (!s) return fail(s.error());
      }
      return node.value();
    }
    // Any JSON value, including null, passes as written.
    case FieldKind::Json: return node.value();
    case FieldKind::Named:
      // A Named or NamedList kind with a null shape is refused with a fixed text instead of being
      // dereferenced.
      if (!shape) return std::unexpected(std::string("argument without shape"));
      return read_shape(node, *shape);
    case FieldKind::NamedList: {
      if (!shape) return std::unexpected(std::string("argument without shape"));
      // node.list() supplies the items, and each one is read with the same shape. The first
      // failing item ends the read.
      auto items = node.list();
      if (!items) return fail(items.error());
      json::Value out = json::Value::array();
      for (const Node& item : *items) {
        auto one = read_shape(item, *shape);
        if (!one) return one;
        out.push_back(std::move(*one));
      }
      return out;
    }
  }
  // Reached only for a FieldKind value outside the enumerators.
  return std::unexpected(std::string("unknown argument kind"));
}

}  // namespace

// Forwards to the shared reader's description of a JSON value.
std::string describe_unexpected(const json::Value& v) { return json::describe_value(v); }

std::expected<json::Value, std::string> read_field_value(const json::Value& v, FieldKind kind,
                                                         const Shape* shape) {
  // Wraps the caller's value in a root Node, so failure texts start from the top of that value.
  return read_node(Node(v), kind, shape);
}

}  // namespace vyr::dispatch
