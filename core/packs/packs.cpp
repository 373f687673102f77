/*
 * Builds the fixed prompt packs. build_builtin_pack checks that the guard and both product texts
 * are non-blank, then fills a BuiltinPack whose content_sha256 is the sha256_tag of the compact
 * object that pack_content_text writes. select_product_layers picks the texts by profile, and
 * manifest copies the identifying fields out of a built pack.
 */
#include "core/packs/packs.hpp"

#include "core/packs/pack_texts.hpp"
#include "core/packs/sha256.hpp"
#include "core/protocol/json_reader.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core {

std::string_view profile_name(ProductProfile profile) {
  return profile == ProductProfile::Mail ? "mail" : "todo";
}

ProductPackManifest BuiltinPack::manifest() const {
  return ProductPackManifest{profile, pack_id, version, content_sha256, core_contract, tool_contract};
}

std::string sha256_tag(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

namespace {

std::string_view pack_id_of(ProductProfile p) { return p == ProductProfile::Mail ? "vyr.mail.bootstrap" : "vyr.todo.bootstrap"; }
std::string_view version_of(ProductProfile p) { return p == ProductProfile::Mail ? "7" : "6"; }

void member(std::string& out, std::string_view key, std::string_view value) {
  // out starts as "{", so only members after the first see a size above one and get a leading
  // comma.
  if (out.size() > 1) out.push_back(',');
  json::append_string(out, key);
  out.push_back(':');
  json::append_string(out, value);
}

}  // namespace

std::string pack_content_text(ProductProfile profile, std::string_view guard, std::string_view product_text,
                              std::string_view text_processing) {
  // Members in ascending byte order of their keys; "text_l1" only for the mail profile.
  std::string out = "{";
  member(out, "core_contract", kCoreContract);
  member(out, "l0", guard);
  member(out, "l1", product_text);
  // The overlay schema enters the content only as its hash, so any change to that text changes
  // content_sha256.
  member(out, "overlay_schema_sha256", sha256_tag(texts::kOverlaySchema));
  member(out, "pack_id", pack_id_of(profile));
  member(out, "profile", profile_name(profile));
  if (profile == ProductProfile::Mail) member(out, "text_l1", text_processing);
  member(out, "tool_contract", kToolContract);
  member(out, "version", version_of(profile));
  out.push_back('}');
  return out;
}

std::expected<BuiltinPack, PackError> build_builtin_pack(ProductProfile profile, std::string_view product_text,
                                                         std::string_view text_processing) {
  // Any blank layer refuses the whole pack instead of hashing an empty prompt.
  if (utf8::is_blank(texts::kGuard) || utf8::is_blank(product_text) || utf8::is_blank(text_processing)) {
    return std::unexpected(PackError::InvalidPack);
  }
  BuiltinPack pack;
  pack.pack_id = pack_id_of(profile);
  pack.version = version_of(profile);
  pack.content_sha256 = sha256_tag(pack_content_text(profile, texts::kGuard, product_text, text_processing));
  pack.core_contract = kCoreContract;
  pack.tool_contract = kToolContract;
  pack.profile = profile;
  pack.l0 = texts::kGuard;
  pack.l1 = product_text;
  pack.text_l1 = text_processing;
  return pack;
}

std::expected<BuiltinPack, PackError> select_product_layers(bool is_mail) {
  if (is_mail) return build_builtin_pack(ProductProfile::Mail, texts::kMailAssistant, texts::kTextProcessing);
  return build_builtin_pack(ProductProfile::Todo, texts::kTodoAssistant, texts::kTodoAssistant);
}

}  // namespace vyr::core
