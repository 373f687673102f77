/*
 * Converts the assistant's settings parts between their in-memory types and JSON. Each enum has a
 * paired name and from-name function, and a name function's fallback applies only to values
 * outside its enumerators. Each from-json reader checks shape strictly and returns none at the
 * first malformed member rather than keeping a partial result. The to-json writers produce the
 * stored form, whose members come out in byte order. The ui-json writers build an
 * insertion-ordered form for the user interface. Autonomy and the rebuild cursor have both forms;
 * the glossary has only the stored one.
 */
#include "mail-ai/hooks/settings_types.hpp"

#include <limits>

namespace vyr::ai {

// Counts present parts, from 0 to 5. The first cast makes the sum size_t, so each following bool
// is promoted and adds 0 or 1.
std::size_t AiSettings::present_parts() const {
  return std::size_t(model_config.has_value()) + notify_strictness.has_value() + glossary.has_value() +
         rebuild_cursor.has_value() + autonomy.has_value();
}

std::string_view autonomy_level_name(AutonomyLevel level) {
  switch (level) {
    case AutonomyLevel::ConfirmAll: return "confirmAll";
    case AutonomyLevel::ConfirmSend: return "confirmSend";
    case AutonomyLevel::WhitelistAuto: return "whitelistAuto";
  }
  // An out-of-range level falls back to the confirmAll name.
  return "confirmAll";
}

std::optional<AutonomyLevel> autonomy_level_from_name(std::string_view name) {
  if (name == "confirmAll") return AutonomyLevel::ConfirmAll;
  if (name == "confirmSend") return AutonomyLevel::ConfirmSend;
  if (name == "whitelistAuto") return AutonomyLevel::WhitelistAuto;
  return std::nullopt;
}

std::string_view notify_strictness_name(NotifyStrictness value) {
  switch (value) {
    case NotifyStrictness::All: return "all";
    case NotifyStrictness::Smart: return "smart";
    case NotifyStrictness::ContactsOnly: return "contactsOnly";
  }
  // An out-of-range value falls back to "smart", not to the first enumerator.
  return "smart";
}

std::optional<NotifyStrictness> notify_strictness_from_name(std::string_view name) {
  if (name == "all") return NotifyStrictness::All;
  if (name == "smart") return NotifyStrictness::Smart;
  if (name == "contactsOnly") return NotifyStrictness::ContactsOnly;
  return std::nullopt;
}

// Keeps input order, and normalize_whitelist_entry decides each entry. Refused entries are
// dropped, so three entries with one refused give two.
std::vector<WhitelistEntry> normalize_whitelist(const std::vector<WhitelistEntry>& entries) {
  std::vector<WhitelistEntry> out;
  for (const auto& e : entries)
    if (auto n = normalize_whitelist_entry(e.value, e.domain_rule)) out.push_back(std::move(*n));
  return out;
}

json::Value autonomy_to_json(const AutonomyConfig& config) {
  json::Value o = json::Value::object();
  // An unset level is written as JSON null, which autonomy_from_json reads back as unset, so the
  // stored form round-trips.
  o["level"] = config.level ? json::Value(std::string(autonomy_level_name(*config.level))) : json::Value(nullptr);
  json::Value list = json::Value::array();
  for (const auto& e : config.whitelist) list.push_back({{"value", e.value}, {"domainRule", e.domain_rule}});
  o["whitelist"] = std::move(list);
  return o;
}

json::Ordered autonomy_to_ui_json(const AutonomyConfig& config) {
  json::Ordered o = json::Ordered::object();
  // Unlike the stored form, an unset level is shown as confirmAll. This form therefore cannot tell
  // an unset level from an explicit confirmAll.
  o["level"] = std::string(autonomy_level_name(config.level.value_or(AutonomyLevel::ConfirmAll)));
  json::Ordered list = json::Ordered::array();
  for (const auto& e : config.whitelist) {
    json::Ordered item = json::Ordered::object();
    item["value"] = e.value;
    item["domainRule"] = e.domain_rule;
    list.push_back(std::move(item));
  }
  o["whitelist"] = std::move(list);
  return o;
}

std::optional<AutonomyConfig> autonomy_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto wl = value.find("whitelist");
  // "whitelist" must be present even when empty; a missing member or a non-array rejects the whole
  // object.
  if (wl == value.end() || !wl->is_array()) return std::nullopt;
  AutonomyConfig out;
  for (const auto& item : *wl) {
    // One bad entry rejects the whole config. Entries are taken as read, without
    // normalize_whitelist.
    if (!item.is_object()) return std::nullopt;
    auto v = item.find("value");
    auto d = item.find("domainRule");
    if (v == item.end() || d == item.end() || !v->is_string() || !d->is_boolean()) return std::nullopt;
    out.whitelist.push_back({v->get<std::string>(), d->get<bool>()});
  }
  // Absent and null both leave the level unset. Any other string than the three names rejects the
  // object rather than falling back.
  if (auto lv = value.find("level"); lv != value.end() && !lv->is_null()) {
    if (!lv->is_string()) return std::nullopt;
    out.level = autonomy_level_from_name(lv->get_ref<const std::string&>());
    if (!out.level) return std::nullopt;
  }
  return out;
}

json::Value glossary_to_json(const std::vector<GlossaryTerm>& terms) {
  json::Value list = json::Value::array();
  for (const auto& t : terms) list.push_back({{"source", t.source}, {"target", t.target}});
  return list;
}

// An empty array gives an empty glossary. Any element that is not an object with string "source"
// and "target" rejects the whole list.
std::optional<std::vector<GlossaryTerm>> glossary_from_json(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<GlossaryTerm> out;
  for (const auto& item : value) {
    if (!item.is_object()) return std::nullopt;
    auto s = item.find("source");
    auto t = item.find("target");
    if (s == item.end() || t == item.end() || !s->is_string() || !t->is_string()) return std::nullopt;
    out.push_back({s->get<std::string>(), t->get<std::string>()});
  }
  return out;
}

namespace {
// Reads an integer member that fits in 32 bits. Unsigned and signed representations are checked
// separately. So 4294967295 is accepted, while 4294967296, -1, a float, a string or a missing key
// all give none.
std::optional<std::uint32_t> u32_member(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::uint32_t(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    return std::uint32_t(v);
  }
  return std::nullopt;
}
}  // namespace

// "model", "lastUid", "done" and "total" are required. "cancelled" is optional and stays false
// when absent, but a non-boolean value rejects the cursor.
std::optional<RebuildCursor> rebuild_cursor_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  RebuildCursor c;
  auto m = value.find("model");
  if (m == value.end() || !m->is_string()) return std::nullopt;
  c.model = m->get<std::string>();
  auto last = u32_member(value, "lastUid");
  auto done = u32_member(value, "done");
  auto total = u32_member(value, "total");
  if (!last || !done || !total) return std::nullopt;
  c.last_uid = *last;
  c.done = *done;
  c.total = *total;
  if (auto cn = value.find("cancelled"); cn != value.end()) {
    if (!cn->is_boolean()) return std::nullopt;
    c.cancelled = cn->get<bool>();
  }
  return c;
}

// Always writes "cancelled", so a cursor written here and read back compares equal to the
// original.
json::Value rebuild_cursor_to_json(const RebuildCursor& c) {
  return json::Value{{"model", c.model}, {"lastUid", c.last_uid}, {"done", c.done}, {"total", c.total},
                     {"cancelled", c.cancelled}};
}

// Ordered keeps insertion order, so the interface sees members in the sequence set here rather
// than sorted.
json::Ordered rebuild_cursor_to_ui_json(const RebuildCursor& c) {
  json::Ordered o = json::Ordered::object();
  o["model"] = c.model;
  o["lastUid"] = c.last_uid;
  o["done"] = c.done;
  o["total"] = c.total;
  o["cancelled"] = c.cancelled;
  return o;
}

}  // namespace vyr::ai
