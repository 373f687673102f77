// A throwaway vault folder and an independent AES-256-GCM oracle for the vault tests.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "libs/keyring/file_vault.hpp"

namespace vyr::keyring::testing {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// stream simply fails.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
  // Truncates the file and rewrites it; binary mode keeps bytes such as CR LF unchanged.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  // lstat looks at a link itself, not its target. The 07777 mask keeps permission, setuid, setgid
  // and sticky bits, so results compare directly with 0700 or 0600.
  return st.st_mode & 07777;
}

// Legacy source with fixed answers that counts how often it is asked.
class FakeLegacy final : public CredentialStore {
 public:
  // Keyed by account alone; all three methods ignore the service argument.
  std::map<std::string, std::string> items;
  std::optional<CredentialError> fail;
  // Counts every get, failed ones included, so tests can tell whether the vault consulted this
  // source.
  int gets = 0;

  CredentialResult<void> set(std::string_view, std::string_view a, std::string_view v) override {
    items[std::string(a)] = std::string(v);
    return {};
  }
  CredentialResult<std::optional<std::string>> get(std::string_view, std::string_view a) override {
    ++gets;
    // A set failure is returned before the lookup, after gets has already been counted.
    if (fail) return std::unexpected(*fail);
    auto it = items.find(std::string(a));
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  CredentialResult<void> remove(std::string_view, std::string_view a) override {
    items.erase(std::string(a));
    return {};
  }
};

class TempDir {
 public:
  explicit TempDir(const char* base = "/tmp") {
    std::string tmpl = std::string(base) + "/vyr-vault-XXXXXX";
    // mkdtemp replaces the XXXXXX suffix in place and creates the directory with mode 0700.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : b) {
    // High nibble first, then low: 0xab gives 'a' then 'b'.
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

inline std::string unhex(std::string_view h) {
  std::string o;
  // Takes two digits at a time; an odd final digit is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) o.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return o;
}

// The vault key from the machine-id file: SHA-256(id bytes || label).
inline std::string oracle_key(const std::filesystem::path& root, std::string_view label = "vyr-vault-key-v1") {
  std::string id = read_text(root / "machine-id");
  // Only the first 32 hex digits count, so a trailing newline in the file does not change the key.
  // The 16 decoded bytes plus the label are hashed.
  std::string in = unhex(id.substr(0, 32)) + std::string(label);
  unsigned char d[32];
  unsigned len;
  EVP_Digest(in.data(), in.size(), d, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// AES-256-GCM seal in the stored layout: hex(nonce || ciphertext || tag).
inline std::string oracle_seal(const std::string& key, const std::string& nonce, const std::string& aad,
                               const std::string& pt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len;
  // The buffer holds the ciphertext plus a 16-byte tag, which the ctrl call writes right after it.
  // For 7 plaintext bytes the result is 24 + 14 + 32 = 70 hex digits.
  std::string ct(pt.size() + 16, '\0');
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output buffer makes this update feed aad as additional authenticated data only.
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  // An empty plaintext skips the data update, leaving only the tag in the buffer.
  if (!pt.empty())
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                      reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
  return hex(nonce) + hex(ct);
}

inline std::optional<std::string> oracle_open(const std::string& key, const std::string& aad, std::string_view hexed) {
  std::string raw = unhex(hexed);
  // 28 bytes is the minimum: a 12-byte nonce and a 16-byte tag around an empty ciphertext.
  if (raw.size() < 28) return std::nullopt;
  std::string nonce = raw.substr(0, 12), tag = raw.substr(raw.size() - 16), ct = raw.substr(12, raw.size() - 28);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len;
  std::string pt(ct.size(), '\0');
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  if (!ct.empty())
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(pt.data()), &len,
                      reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size()));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  unsigned char fin[16];
  // DecryptFinal returns 1 only when the tag set above matches, so a moved or altered value gives
  // nullopt.
  bool ok = EVP_DecryptFinal_ex(c, fin, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return pt;
}

}  // namespace vyr::keyring::testing
