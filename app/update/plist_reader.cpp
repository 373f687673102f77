/*
 * Reads one string value from a bundle's Contents/Info.plist. The file is read whole into memory
 * and parsed by the plist library, and the value under the key is returned with leading and
 * trailing whitespace removed. Any failure, including a missing file, a non-dictionary root or a
 * non-string value, gives none.
 */
#include <plist/plist.h>

#include <fstream>
#include <memory>

#include "app/update/update_install.hpp"

namespace vyr::update {

std::optional<std::string> read_plist_key(const std::filesystem::path& bundle, std::string_view key) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[8192];
  // Reads in 8 KiB blocks. The gcount test keeps the last short block, which sets failbit but
  // still holds bytes.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > (1u << 20)) return std::nullopt;  // an Info.plist is small
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  // Frees the parsed tree on every return below; node points into it, so the tree must outlive the
  // value read.
  std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, std::string(key).c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string text(value);
  std::free(value);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  return text.substr(i);
}

}  // namespace vyr::update
