/*
 * Writes and reads the JSON of message flags and of a queued flag change. The pending-flags reader
 * parses text strictly, then accepts either the object or the positional array form. It hands the
 * nested flags to message_flags_from_json and the hash to read_sha, and returns the first error it
 * meets as text.
 */
#include "libs/mail-core/account/message_flags.hpp"

#include <array>

#include "libs/mail-core/account/json_decode.hpp"

namespace vyr {

namespace {
constexpr std::array<const char*, 4> kFlagKeys = {"seen", "flagged", "deleted", "draft"};
}

json::Ordered message_flags_to_json(const MessageFlags& flags) {
  json::Ordered o = json::Ordered::object();
  o["seen"] = flags.seen;
  o["flagged"] = flags.flagged;
  o["deleted"] = flags.deleted;
  o["draft"] = flags.draft;
  return o;
}

std::expected<MessageFlags, std::string> message_flags_from_json(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected("invalid type: " + decode::describe(value) + ", expected struct MessageFlags");
  // Keys are read in kFlagKeys order, so the first missing one in that order is named. The
  // booleans land in the positions the aggregate initialisation below maps to seen, flagged,
  // deleted, draft.
  std::array<bool, 4> out{};
  for (std::size_t i = 0; i < kFlagKeys.size(); ++i) {
    auto it = value.find(kFlagKeys[i]);
    if (it == value.end()) return std::unexpected(decode::missing(kFlagKeys[i]));
    auto b = decode::as_bool(*it);
    if (!b) return std::unexpected(b.error());
    out[i] = *b;
  }
  return MessageFlags{out[0], out[1], out[2], out[3]};
}

std::string write_pending_flags(const PendingFlags& pending) {
  json::Ordered o = json::Ordered::object();
  o["uidValidity"] = pending.uid_validity;
  o["flags"] = message_flags_to_json(pending.flags);
  // A missing hash is written as null, so the key is always present.
  if (pending.raw_sha256) o["rawSha256"] = *pending.raw_sha256;
  else o["rawSha256"] = nullptr;
  return json::write(o);
}

namespace {

std::expected<std::optional<std::string>, std::string> read_sha(const json::Value& v) {
  // Null gives an empty optional, and any other non-string is a type error.
  if (v.is_null()) return std::optional<std::string>{};
  auto s = decode::as_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(*s);
}

}  // namespace

std::expected<PendingFlags, std::string> pending_flags_from_json(const json::Value& value) {
  PendingFlags out;
  if (value.is_array()) {
    // Two or three elements are accepted, and with two, raw_sha256 keeps its initial value. The
    // error text always says 3.
    if (value.size() < 2 || value.size() > 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct PendingFlags with 3 elements");
    auto uv = decode::as_unsigned(value[0], 0xFFFFFFFFu, "u32");
    if (!uv) return std::unexpected(uv.error());
    auto fl = message_flags_from_json(value[1]);
    if (!fl) return std::unexpected(fl.error());
    // Members are assigned only after both uidValidity and flags have decoded.
    out.uid_validity = static_cast<std::uint32_t>(*uv);
    out.flags = *fl;
    if (value.size() == 3) {
      auto sha = read_sha(value[2]);
      if (!sha) return std::unexpected(sha.error());
      out.raw_sha256 = *sha;
    }
    return out;
  }
  if (!value.is_object())
    return std::unexpected("invalid type: " + decode::describe(value) + ", expected struct PendingFlags");
  // Unknown keys are refused before any value is checked, so they are reported ahead of a missing
  // or mistyped key.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    if (k != "uidValidity" && k != "flags" && k != "rawSha256")
      return std::unexpected("unknown field `" + k + "`, expected one of `uidValidity`, `flags`, `rawSha256`");
  }
  auto uv_it = value.find("uidValidity");
  if (uv_it == value.end()) return std::unexpected(decode::missing("uidValidity"));
  auto uv = decode::as_unsigned(*uv_it, 0xFFFFFFFFu, "u32");
  if (!uv) return std::unexpected(uv.error());
  auto fl_it = value.find("flags");
  if (fl_it == value.end()) return std::unexpected(decode::missing("flags"));
  auto fl = message_flags_from_json(*fl_it);
  if (!fl) return std::unexpected(fl.error());
  out.uid_validity = static_cast<std::uint32_t>(*uv);
  out.flags = *fl;
  // An absent rawSha256 keeps the initial value, while null sets an empty optional.
  if (auto sha_it = value.find("rawSha256"); sha_it != value.end()) {
    auto sha = read_sha(*sha_it);
    if (!sha) return std::unexpected(sha.error());
    out.raw_sha256 = *sha;
  }
  return out;
}

std::expected<PendingFlags, std::string> read_pending_flags(std::string_view text) {
  // The strict reader refuses a key given twice (also inside the flags object).
  auto parsed = json::read(text);
  // Parse failures come back as their display text.
  if (!parsed) return std::unexpected(parsed.error().display());
  return pending_flags_from_json(*parsed);
}

}  // namespace vyr
