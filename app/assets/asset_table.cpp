/*
 * Looks up embedded assets by exact path, inflates their brotli streams under the size recorded at
 * build time, and picks a media type from the path's extension. load calls find and then
 * brotli_decompress with the entry's original size as the limit. An asset is handed out only when
 * it decodes to exactly that many bytes.
 */
#include "app/assets/asset_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace vyr {

// Linear scan in table order. Paths compare byte for byte, so "/Index.html" does not find
// "/index.html", and the first of any duplicate paths wins.
const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

std::expected<std::string, std::string> AssetTable::load(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (e == nullptr) return std::unexpected(std::string("not found"));
  // The recorded size bounds the output: a damaged stream cannot make us allocate without end.
  auto out = brotli_decompress({e->data, e->size}, e->original_size);
  // The limit only stops overlong output. A stream that ends early, say 900 bytes for a recorded
  // 1000, is caught here.
  if (out && out->size() != e->original_size) return std::unexpected(std::string("asset size mismatch"));
  return out;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data,
                                                          std::size_t limit) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::unexpected(std::string("brotli decoder unavailable"));
  std::string out;
  std::size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  std::array<uint8_t, 65536> buf{};
  BrotliDecoderResult r;
  // Each round drains up to 64 KiB into buf. The loop repeats only while the decoder asks for more
  // output room, so a truncated stream (needing more input) ends the loop and fails below.
  do {
    std::size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = buf.size() - avail_out;
    // Checked before appending: with a limit of 100, 80 bytes held and 30 produced, the call fails
    // without growing out past the limit. The decoder is destroyed on this path too.
    if (out.size() + produced > limit) {
      BrotliDecoderDestroyInstance(st);
      return std::unexpected(std::string("asset larger than recorded"));
    }
    out.append(reinterpret_cast<const char*>(buf.data()), produced);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A success with input left over means bytes after the stream's end, which is refused like a
  // broken stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
    return std::unexpected(std::string("corrupt brotli stream"));
  }
  return out;
}

std::string_view mime_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // An extension exists only when the last dot comes after the last slash. "/v1.2/app" has none
  // and gets the fallback, while "/img/Logo.PNG" yields ".PNG".
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // ASCII-only lowercasing, so ".PNG" matches ".png". A bare trailing dot gives "." and the
  // fallback.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& [k, v] : kTypes) {
    if (k == ext) return v;
  }
  return "application/octet-stream";
}

}  // namespace vyr
