// Writes core-manifest.json beside the core executable: the executable's size and SHA-256, the
// source revision and the built-in binding, which the application pins at build time.
//
// usage: write-core-manifest <core executable> <7-hex commit> <output file>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/packs/packs.hpp"
#include "core/protocol/json_reader.hpp"

// Returns 2 for a wrong argument count and 1 for any read, build or write failure. On success the
// output file holds one compact JSON line followed by a newline.
int main(int argc, char** argv) {
  using vyr::core::json::Value;
  if (argc != 4) {
    std::cerr << "usage: write-core-manifest <core executable> <commit> <output>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The binding is always recorded for the mail pack, the same pack a Mail session selects.
  auto pack = vyr::core::select_product_layers(true);
  if (!pack) {
    std::cerr << "the mail pack cannot be built\n";
    return 1;
  }
  std::string commit = argv[2];
  // Anything other than exactly seven lowercase hex digits is replaced by seven zeros instead of
  // failing the step, so ABCDEF1 or an eight-digit value both become 0000000.
  if (commit.size() != 7 || commit.find_first_not_of("0123456789abcdef") != std::string::npos) commit = "0000000";

  Value p = Value::object();
  p["profile"] = "mail";
  p["pack_id"] = pack->pack_id;
  p["version"] = pack->version;
  p["content_sha256"] = pack->content_sha256;
  p["core_contract"] = pack->core_contract;
  p["tool_contract"] = pack->tool_contract;
  Value binding = Value::object();
  binding["profile"] = "mail";
  binding["contract"] = std::string(vyr::core::kCoreContract);
  binding["pack"] = std::move(p);
  Value binary = Value::object();
  binary["name"] = "vyr-core-mail";
  binary["bytes"] = static_cast<std::uint64_t>(bytes.size());
  // The first seven characters of the tag are dropped and the rest of the tag is stored.
  binary["sha256"] = vyr::core::sha256_tag(bytes).substr(7);
  Value manifest = Value::object();
  manifest["core_commit"] = commit;
  manifest["binary"] = std::move(binary);
  manifest["binding"] = std::move(binding);

  std::string out_path = argv[3];
  // The manifest is written to a sibling .tmp file and then renamed over the target. Readers
  // therefore see either the previous manifest or the complete new one, not a half-written file.
  std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << vyr::core::json::write_compact(manifest) << "\n";
    if (!out) {
      std::cerr << "cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    std::cerr << "cannot replace " << out_path << "\n";
    return 1;
  }
  return 0;
}
