// The embedded web assets: request path -> brotli-compressed bytes, generated at build time from
// the page's build output. Assets are decompressed when requested and served with the type of
// their extension.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vyr {

struct AssetEntry {
  std::string_view path;              // "/index.html", "/assets/index-XXXXXXXX.js"
  const unsigned char* data;          // brotli stream
  std::size_t size;                   // compressed size
  std::size_t original_size;          // decompressed size
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  std::size_t size() const { return entries_.size(); }
  std::span<const AssetEntry> entries() const { return entries_; }
  const AssetEntry* find(std::string_view path) const;

  // The decompressed bytes of `path`; "not found" when absent, or a decoding failure text.
  std::expected<std::string, std::string> load(std::string_view path) const;

 private:
  std::span<const AssetEntry> entries_;
};

// Media type for a request path by its extension ("text/html; charset=utf-8", ...);
// "application/octet-stream" when unknown.
std::string_view mime_type_for_path(std::string_view path);

// Decompresses one brotli stream, refusing output larger than `limit` bytes.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data,
                                                          std::size_t limit);

// The page's table, defined by the generated file linked into vyr-mail.
AssetTable embedded_ui_assets();

}  // namespace vyr
