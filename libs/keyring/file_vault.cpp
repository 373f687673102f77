#include "libs/keyring/file_vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "libs/keyring/utf8.hpp"

namespace vyr::keyring {
namespace {

constexpr std::string_view kPrefixV2 = "enc:v2:";
constexpr std::string_view kPrefixV1 = "enc:v1:";
// Fixed label mixed into the key derivation; every build that reads the same vault uses the same one.
constexpr std::string_view kKeyLabel = "vyr-vault-key-v1";
static_assert(kKeyLabel.size() == 16);
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::uint64_t kCipherLimit = 1ull << 36;

CredentialError os_error(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return {std::string(text) + " (os error " + std::to_string(err) + ")"};
}

CredentialError fixed(const char* text) { return {text}; }

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

CredentialResult<void> random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    std::size_t chunk = n > 256 ? 256 : n;
    if (::getentropy(p, chunk) != 0) return std::unexpected(os_error(errno));
    p += chunk;
    n -= chunk;
  }
  return {};
}

CredentialResult<void> create_dirs(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return {};
}

// Opens and exclusively locks root/credentials.lock; the lock ends when the descriptor closes.
CredentialResult<int> lock_vault(const std::string& root) {
  if (auto made = create_dirs(root); !made) return std::unexpected(made.error());
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fixed("credential directory is not a directory"));
  std::string lock_path = root + "/credentials.lock";
  if (::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(fixed("credential lock is not a regular file"));
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return fd;
}

CredentialResult<std::optional<std::string>> read_file_if_regular(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fixed("credential path is not a regular file"));
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>{std::move(out)};
}

CredentialResult<void> write_vault(const std::string& root, const VaultEntries& entries) {
  return write_file_atomically(root + "/credentials.enc", serialize_vault(entries));
}

CredentialResult<std::string> vault_key(const std::string& root, const VaultEntries& entries) {
  auto id = read_file_if_regular(root + "/machine-id");
  if (!id) return std::unexpected(id.error());
  if (!*id) {
    for (const auto& [k, v] : entries) {
      // The key of the stored values is lost; a new identifier would not open them.
      if (v) return std::unexpected(fixed("credential key file missing"));
    }
    unsigned char raw[16];
    if (auto r = random_bytes(raw, sizeof raw); !r) return std::unexpected(r.error());
    std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
    if (auto w = write_file_atomically(root + "/machine-id", hex_encode(bytes)); !w) return std::unexpected(w.error());
    std::string key = derive_vault_key(bytes);
    ::explicit_bzero(raw, sizeof raw);
    return key;
  }
  const std::string& text = **id;
  if (!is_valid_utf8(text)) return std::unexpected(fixed("machine-id corrupt"));
  auto bytes = hex_decode(trim_white_space(text));
  if (!bytes || bytes->size() != 16) return std::unexpected(fixed("machine-id corrupt"));
  return derive_vault_key(*bytes);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> open_value(const std::string& key, std::string_view nonce, std::string_view aad,
                                      std::string_view ciphertext, std::string_view tag) {
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  int len = 0;
  std::string out(ciphertext.size(), '\0');
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, u(key), u(nonce)) != 1)
    return std::nullopt;
  if (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, u(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1)
    return std::nullopt;
  std::string t(tag);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), t.data()) != 1) return std::nullopt;
  unsigned char fin[16];
  if (EVP_DecryptFinal_ex(c.ctx, fin, &len) != 1) {
    ::explicit_bzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string entry_key(std::string_view service, std::string_view account) {
  std::string k;
  k.reserve(service.size() + 1 + account.size());
  k.append(service);
  k.push_back('\x1f');
  k.append(account);
  return k;
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

// Streams the document into entries without building a tree: the vault is read on every call.
class VaultSax final : public nlohmann::json::json_sax_t {
 public:
  explicit VaultSax(VaultEntries& out) : out_(out) {}
  bool null() override { return scalar(std::nullopt, true); }
  bool boolean(bool) override { return scalar(std::nullopt, false); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, false); }
  bool string(string_t& v) override { return scalar(std::move(v), false); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && key_is_entries_) {
      if (seen_entries_) return false;  // "entries" given twice
      seen_entries_ = true;
      in_entries_ = true;
    } else if (in_entries_ && depth_ == 2) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) in_entries_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && key_is_entries_) || (in_entries_ && depth_ == 2)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_is_entries_ = (k == "entries");
    if (in_entries_ && depth_ == 2) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool complete() const { return seen_entries_; }

 private:
  bool scalar(std::optional<std::string> v, bool is_null) {
    if (depth_ == 0) return false;                                 // top level must be an object
    if (depth_ == 1 && key_is_entries_) return false;              // "entries" must be an object
    if (in_entries_ && depth_ == 2) {
      if (!is_null && !v) return false;                            // neither a string nor null
      out_[key_] = std::move(v);
    }
    return true;
  }
  VaultEntries& out_;
  int depth_ = 0;
  bool key_is_entries_ = false;
  bool in_entries_ = false;
  bool seen_entries_ = false;
  std::string key_;
};

void append_json_string(std::string& out, std::string_view s) {
  static const char* hexd = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hexd[c >> 4]);
          out.push_back(hexd[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

CredentialResult<VaultEntries> parse_vault(std::string_view bytes) {
  VaultEntries entries;
  VaultSax sax(entries);
  bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || !sax.complete()) return std::unexpected(fixed("credential vault corrupt"));
  return entries;
}

std::string serialize_vault(const VaultEntries& entries) {
  std::string out = "{\"entries\":{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, k);
    out.push_back(':');
    if (v) append_json_string(out, *v);
    else out += "null";
  }
  out += "}}";
  return out;
}

CredentialResult<VaultEntries> read_vault(const std::string& root) {
  auto bytes = read_file_if_regular(root + "/credentials.enc");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return VaultEntries{};
  return parse_vault(**bytes);
}

CredentialResult<void> write_file_atomically(const std::string& path, std::string_view bytes) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::unexpected(fixed("credential directory missing"));
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    unsigned char r[6];
    if (auto ok = random_bytes(r, sizeof r); !ok) return std::unexpected(ok.error());
    tmp = dir + (dir == "/" ? "" : "/") + ".tmp";
    for (unsigned char c : r) tmp.push_back(alphabet[c % 62]);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  if (fd < 0) return std::unexpected(os_error(EEXIST));
  Fd file(fd);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The new content is in place; a failure from here on is still reported.
  ::close(file.fd);
  file.fd = -1;
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return std::unexpected(os_error(errno));
  do {
    rc = ::fsync(d.fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(os_error(errno));
  return {};
}

std::string derive_vault_key(std::string_view machine_id_bytes) {
  std::string input(machine_id_bytes);
  input.append(kKeyLabel);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  ::explicit_bzero(input.data(), input.size());
  std::string key(reinterpret_cast<const char*>(digest), 32);
  ::explicit_bzero(digest, sizeof digest);
  return key;
}

std::optional<std::string> seal_value(const std::string& key, std::string_view nonce, std::string_view aad,
                                      std::string_view plaintext, std::string_view prefix) {
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int len = 0;
  std::string out(plaintext.size() + kTagLen, '\0');
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, u(key), u(nonce)) != 1)
    return std::nullopt;
  if (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, u(plaintext),
                        static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  unsigned char fin[16];
  if (EVP_EncryptFinal_ex(c.ctx, fin, &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + plaintext.size()) != 1)
    return std::nullopt;
  std::string result(prefix);
  result += hex_encode(nonce);
  result += hex_encode(out);
  return result;
}

CredentialResult<std::string> encrypt_credential(const std::string& root, const VaultEntries& entries,
                                                 std::string_view service, std::string_view account,
                                                 std::string_view value) {
  unsigned char nonce[kNonceLen];
  if (auto r = random_bytes(nonce, sizeof nonce); !r) return std::unexpected(r.error());
  std::string aad = entry_key(service, account);
  auto key = vault_key(root, entries);
  if (!key) return std::unexpected(key.error());
  // OpenSSL takes int lengths; the cipher's own limit (2^36) is far above what int carries here.
  if (aad.size() > kCipherLimit || value.size() > kCipherLimit || value.size() > (1u << 30) || aad.size() > (1u << 30))
    return std::unexpected(fixed("credential encryption failed"));
  auto sealed = seal_value(*key, std::string_view(reinterpret_cast<const char*>(nonce), kNonceLen), aad, value, kPrefixV2);
  ::explicit_bzero(key->data(), key->size());
  if (!sealed) return std::unexpected(fixed("credential encryption failed"));
  return std::move(*sealed);
}

CredentialResult<std::string> decrypt_credential(const std::string& root, const VaultEntries& entries,
                                                 std::string_view service, std::string_view account,
                                                 std::string_view stored) {
  std::string aad;
  if (stored.size() < 7) return std::unexpected(fixed("unknown credential format"));
  if (stored.starts_with(kPrefixV2)) {
    aad = entry_key(service, account);
  } else if (stored.starts_with(kPrefixV1)) {
    aad = std::string(service);
  } else {
    return std::unexpected(fixed("unknown credential format"));
  }
  auto raw = hex_decode(stored.substr(7));
  if (!raw || raw->size() < kNonceLen + kTagLen) return std::unexpected(fixed("credential ciphertext corrupt"));
  auto key = vault_key(root, entries);
  if (!key) return std::unexpected(key.error());
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceLen);
  std::string_view tag = all.substr(all.size() - kTagLen);
  std::string_view ciphertext = all.substr(kNonceLen, all.size() - kNonceLen - kTagLen);
  std::optional<std::string> plain;
  if (ciphertext.size() <= (1u << 30) && aad.size() <= (1u << 30)) plain = open_value(*key, nonce, aad, ciphertext, tag);
  ::explicit_bzero(key->data(), key->size());
  if (!plain) return std::unexpected(fixed("credential decryption failed"));
  if (!is_valid_utf8(*plain)) {
    ::explicit_bzero(plain->data(), plain->size());
    return std::unexpected(fixed("credential encoding invalid"));
  }
  return std::move(*plain);
}

namespace {

bool names_valid(std::string_view service, std::string_view account) {
  return is_valid_utf8(service) && is_valid_utf8(account);
}

}  // namespace

CredentialResult<void> FileVault::set(std::string_view service, std::string_view account, std::string_view value) {
  if (!names_valid(service, account) || !is_valid_utf8(value)) return std::unexpected(fixed("credential encoding invalid"));
  auto lock = lock_vault(root_);
  if (!lock) return std::unexpected(lock.error());
  Fd held(*lock);
  auto entries = read_vault(root_);
  if (!entries) return std::unexpected(entries.error());
  auto sealed = encrypt_credential(root_, *entries, service, account, value);
  if (!sealed) return std::unexpected(sealed.error());
  (*entries)[entry_key(service, account)] = std::move(*sealed);
  return write_vault(root_, *entries);
}

CredentialResult<void> FileVault::remove(std::string_view service, std::string_view account) {
  if (!names_valid(service, account)) return std::unexpected(fixed("credential encoding invalid"));
  auto lock = lock_vault(root_);
  if (!lock) return std::unexpected(lock.error());
  Fd held(*lock);
  auto entries = read_vault(root_);
  if (!entries) return std::unexpected(entries.error());
  // The legacy store is not touched: a deleted secret stays deleted.
  (*entries)[entry_key(service, account)] = std::nullopt;
  return write_vault(root_, *entries);
}

CredentialResult<std::optional<std::string>> FileVault::get(std::string_view service, std::string_view account) {
  if (!names_valid(service, account)) return std::unexpected(fixed("credential encoding invalid"));
  auto lock = lock_vault(root_);
  if (!lock) return std::unexpected(lock.error());
  Fd held(*lock);
  auto entries = read_vault(root_);
  if (!entries) return std::unexpected(entries.error());
  std::string key = entry_key(service, account);
  if (auto it = entries->find(key); it != entries->end()) {
    if (!it->second) return std::optional<std::string>{};  // tombstone: never ask the legacy store again
    auto plain = decrypt_credential(root_, *entries, service, account, *it->second);
    if (!plain) return std::unexpected(plain.error());
    return std::optional<std::string>{std::move(*plain)};
  }
  // First sight of this key: ask the legacy store once, under the lock, and record its answer.
  std::optional<std::string> legacy_value;
  if (legacy_) {
    auto answer = legacy_->get(service, account);
    if (!answer) return std::unexpected(answer.error());
    legacy_value = std::move(*answer);
  }
  if (legacy_value) {
    auto sealed = encrypt_credential(root_, *entries, service, account, *legacy_value);
    if (!sealed) return std::unexpected(sealed.error());
    (*entries)[key] = std::move(*sealed);
  } else {
    (*entries)[key] = std::nullopt;
  }
  if (auto w = write_vault(root_, *entries); !w) return std::unexpected(w.error());
  return legacy_value;
}

}  // namespace vyr::keyring
