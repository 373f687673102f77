/*
 * Converts a Scope to and from JSON. to_json writes the five members in a fixed order. from_json
 * first checks the record's shape through the JSON reader, then reads each member and stops at the
 * first failure with the reader's own message text.
 */
#include "mail-ai/execution/scope.hpp"

#include "libs/common/json_record.hpp"

namespace vyr::ai {

json::Ordered Scope::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["product"] = product;
  o["environment"] = environment;
  o["principal"] = principal;
  o["resource"] = resource;
  o["epoch"] = epoch;
  return o;
}

std::expected<Scope, std::string> Scope::from_json(const json::Value& value) {
  json::Node<json::Value> node(value);
  // The record is named "struct Scope" and lists the five expected keys. A shape failure returns
  // the reader's message, so the caller sees that name in the text.
  auto rec = node.record("struct Scope", {"product", "environment", "principal", "resource", "epoch"});
  if (!rec) return std::unexpected(rec.error().message());
  Scope s;
  auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    auto v = rec->required<std::string>(key);
    if (!v) return std::unexpected(v.error().message());
    out = std::move(*v);
    return {};
  };
  // The four string members go through one helper. The first missing or non-string member ends the
  // read, and its message is returned unchanged, with no partial Scope.
  for (auto [key, out] : {std::pair{"product", &s.product}, std::pair{"environment", &s.environment},
                          std::pair{"principal", &s.principal}, std::pair{"resource", &s.resource}}) {
    if (auto r = text(key, *out); !r) return std::unexpected(r.error());
  }
  // The epoch is read as an unsigned 64-bit number. A value the reader cannot take as
  // std::uint64_t, such as a negative or a string, is refused here.
  auto epoch = rec->required<std::uint64_t>("epoch");
  if (!epoch) return std::unexpected(epoch.error().message());
  s.epoch = *epoch;
  return s;
}

}  // namespace vyr::ai
