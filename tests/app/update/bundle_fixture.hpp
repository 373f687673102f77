// App bundles for the installation tests: a small bundle whose executable records its start, an
// Ed25519 test key that signs its manifest, and a tree hash to prove a bundle unchanged.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/update/bundle_signature.hpp"
#include "tests/app/update/update_servers.hpp"

namespace vyr::update::testing {

// An Ed25519 key pair made for the test.
struct SigningKey {
  EVP_PKEY* key = nullptr;
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key); }
  Ed25519PublicKey public_key() const {
    Ed25519PublicKey out{};
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key, out.data(), &len);
    return out;
  }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

inline std::string info_plist(std::string_view id, std::string_view version, std::string_view exe) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + std::string(id) + "</string>"
         "<key>CFBundleShortVersionString</key><string> " + std::string(version) + "\n</string>"
         "<key>CFBundleExecutable</key><string>" + std::string(exe) + "</string></dict></plist>\n";
}

// A bundle whose executable writes its version to the marker file named by the environment.
inline void make_bundle(const fs::path& b, std::string_view version, std::string_view id = "com.brovane.mail",
                 std::string_view exe = "vyr-mail") {
  write_file(b / "Contents/Info.plist", info_plist(id, version, exe));
  write_file(b / "Contents/MacOS" / exe, "#!/bin/sh\necho " + std::string(version) + " >> \"$VYR_UPDATE_MARKER\"\n");
  fs::permissions(b / "Contents/MacOS" / exe, fs::perms(0755));
  write_file(b / "Contents/Resources/core/core-manifest.json", "{\"v\":\"" + std::string(version) + "\"}");
  fs::create_symlink("core/core-manifest.json", b / "Contents/Resources/manifest-link");
}

// Signs the bundle; `signable` false: the tree must be one no manifest can describe.
inline void sign_bundle(const fs::path& b, const SigningKey& key, bool signable = true) {
  auto manifest = bundle_manifest(b);
  EXPECT_EQ(manifest.has_value(), signable) << b;
  if (!manifest) return;
  write_file(b / kSignatureFolder / "manifest", *manifest);
  write_file(b / kSignatureFolder / "manifest.sig", key.sign(*manifest));
}

// Every entry of a tree with its type, mode and contents: an oracle independent of the manifest code.
inline std::string tree_hash(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto st = it->symlink_status();
    std::string line = fs::relative(it->path(), root).string() + " " + std::to_string(static_cast<int>(st.type())) +
                       " " + std::to_string(static_cast<unsigned>(st.permissions()));
    if (st.type() == fs::file_type::regular) line += " " + sha256_of(read_file(it->path()));
    if (st.type() == fs::file_type::symlink) line += " " + fs::read_symlink(it->path()).string();
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  return sha256_of(all);
}


// Packs the folder `root` into a squashfs image at `image`.
inline bool make_image(const fs::path& root, const fs::path& image) {
  fs::remove(image);
  std::string cmd = "mksquashfs '" + root.string() + "' '" + image.string() + "' -noappend -no-xattrs -quiet >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vyr::update::testing
