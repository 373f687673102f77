// Build-time tool: compresses every file below the page's build folder with brotli and writes a
// C++ source holding the asset table (request path -> compressed bytes).
//   vyr_asset_gen <dist folder> <output .cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vyr_asset_gen <dist> <out.cpp>\n";
    return 2;
  }
  fs::path dist = argv[1];
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "vyr_asset_gen: no files in " << dist << "\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from the page's build output; do not edit.\n"
         "#include \"app/assets/asset_table.hpp\"\n\nnamespace {\n";
  std::vector<std::pair<std::string, std::size_t>> rows;
  std::vector<std::size_t> originals;
  std::size_t idx = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::vector<uint8_t> buf(cap);
    std::size_t n = buf.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &n, buf.data())) {
      std::cerr << "vyr_asset_gen: brotli failed for " << f << "\n";
      return 1;
    }
    out << "const unsigned char a" << idx << "[] = {";
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 24 == 0) out << "\n";
      out << static_cast<unsigned>(buf[i]) << ",";
    }
    out << "};\n";
    std::string rel = "/" + fs::relative(f, dist).generic_string();
    for (char c : rel) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        std::cerr << "vyr_asset_gen: unsupported file name " << rel << "\n";
        return 1;
      }
    }
    rows.emplace_back(rel, n);
    originals.push_back(data.size());
    ++idx;
  }
  out << "const vyr::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out << "    {\"" << rows[i].first << "\", a" << i << ", " << rows[i].second << ", " << originals[i] << "},\n";
  }
  out << "};\n}  // namespace\n\nnamespace vyr {\nAssetTable embedded_ui_assets() { return AssetTable(kEntries); }\n}"
         "  // namespace vyr\n";
  std::string text = out.str();
  std::ifstream old(argv[2], std::ios::binary);
  std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (prev != text) {
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o << text;
  }
  return 0;
}
