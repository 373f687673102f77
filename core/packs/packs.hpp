// The built-in product packs: fixed prompt layers and the manifest whose content hash pins them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/protocol/product_errors.hpp"

namespace vyr::core {

enum class ProductProfile : std::uint8_t { Todo, Mail };
std::string_view profile_name(ProductProfile profile);

inline constexpr std::string_view kCoreContract = "product-stdio/v2";
inline constexpr std::string_view kToolContract = "product-host-tools/v2";

struct ProductPackManifest {
  ProductProfile profile = ProductProfile::Mail;
  std::string pack_id;
  std::string version;
  std::string content_sha256;
  std::string core_contract;
  std::string tool_contract;
  friend bool operator==(const ProductPackManifest&, const ProductPackManifest&) = default;
};

struct BuiltinPack {
  std::string pack_id;
  std::string version;
  std::string content_sha256;
  std::string core_contract;
  std::string tool_contract;
  ProductProfile profile = ProductProfile::Mail;
  std::string l0;
  std::string l1;
  std::string text_l1;

  ProductPackManifest manifest() const;
};

// "sha256:" and the lower-case hex SHA-256 of the bytes.
std::string sha256_tag(std::string_view bytes);

// The compact content object whose hash pins a pack (members in byte order of their names).
std::string pack_content_text(ProductProfile profile, std::string_view guard, std::string_view product_text,
                              std::string_view text_processing);

std::expected<BuiltinPack, PackError> build_builtin_pack(ProductProfile profile, std::string_view product_text,
                                                         std::string_view text_processing);
std::expected<BuiltinPack, PackError> select_product_layers(bool is_mail);

}  // namespace vyr::core
