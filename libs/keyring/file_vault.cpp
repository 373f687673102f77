/*
 * Implements the file vault: secrets live in root/credentials.enc as a JSON object whose "entries"
 * member maps service-and-account keys to sealed values or to null tombstones, and every operation
 * runs under an exclusive flock on root/credentials.lock. Each value is sealed with AES-256-GCM
 * under a key hashed with SHA-256 from 16 random bytes kept hex-encoded in root/machine-id; v2
 * values bind service and account as additional data. Files are replaced by temporary write,
 * fsync, rename and directory fsync. get falls back to the legacy store once for a key the vault
 * has never held and records that answer.
 */
#include "libs/keyring/file_vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "libs/common/json.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::keyring {
namespace {

// Both prefixes are seven characters, which decrypt_credential strips after matching either one;
// v1 values bind only the service as additional data.
constexpr std::string_view kPrefixV2 = "enc:v2:";
constexpr std::string_view kPrefixV1 = "enc:v1:";
// Fixed label mixed into the key derivation; every build that reads the same vault uses the same one.
constexpr std::string_view kKeyLabel = "vyr-vault-key-v1";
static_assert(kKeyLabel.size() == 16);
// A 12-byte nonce leads each sealed value and a 16-byte tag ends it.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::uint64_t kCipherLimit = 1ull << 36;

// The GNU strerror_r returns a pointer that need not be buf, so its result is used rather than
// buf.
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
    // getentropy accepts at most 256 bytes per call, so larger requests are filled in chunks.
    std::size_t chunk = n > 256 ? 256 : n;
    if (::getentropy(p, chunk) != 0) return std::unexpected(os_error(errno));
    p += chunk;
    n -= chunk;
  }
  return {};
}

CredentialResult<void> create_dirs(const std::string& path) {
  // Creates each prefix that ends before a '/', then the whole path, all with mode 0700: "/a/b"
  // makes "/a" and "/a/b". An existing entry of any kind is accepted here; lock_vault checks the
  // root afterwards.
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
  // lstat, not stat, so a symbolic link in place of the root is refused as not a directory.
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fixed("credential directory is not a directory"));
  std::string lock_path = root + "/credentials.lock";
  // O_NOFOLLOW below also refuses a symbolic link that appears between this check and the open.
  if (::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(fixed("credential lock is not a regular file"));
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  int rc;
  do {
    // Blocks until every other holder of the lock releases it; a signal restarts the wait.
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  // The caller owns the descriptor; closing it releases the lock.
  return fd;
}

// fsync, again after an interruption by a signal; on failure errno tells why.
bool fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

CredentialResult<std::optional<std::string>> read_file_if_regular(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is no error: the result is an empty optional.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fixed("credential path is not a regular file"));
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  // Only a capacity hint; reading goes on to end of file whatever the size.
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
  // With no machine-id, a fresh one is made only while the vault holds tombstones alone.
  if (!*id) {
    for (const auto& [k, v] : entries) {
      // The key of the stored values is lost; a new identifier would not open them.
      if (v) return std::unexpected(fixed("credential key file missing"));
    }
    unsigned char raw[16];
    if (auto r = random_bytes(raw, sizeof raw); !r) return std::unexpected(r.error());
    std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
    // The new identifier is stored, as 32 hex digits, before any value can be sealed under its
    // key.
    if (auto w = write_file_atomically(root + "/machine-id", hex_encode(bytes)); !w) return std::unexpected(w.error());
    std::string key = derive_vault_key(bytes);
    ::explicit_bzero(raw, sizeof raw);
    return key;
  }
  const std::string& text = **id;
  // An existing identifier must be valid UTF-8 and, after trimming white space, decode to exactly
  // 16 bytes.
  if (!utf8::is_valid(text)) return std::unexpected(fixed("machine-id corrupt"));
  auto bytes = hex_decode(utf8::trim(text));
  if (!bytes || bytes->size() != 16) return std::unexpected(fixed("machine-id corrupt"));
  return derive_vault_key(*bytes);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

auto bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Starts AES-256-GCM in `ctx` (encrypting when `encrypt` is 1, else decrypting) with the key and
// nonce, and feeds the additional data. Lengths must fit in an int (the callers check).
bool gcm_start(EVP_CIPHER_CTX* ctx, int encrypt, const std::string& key, std::string_view nonce,
               std::string_view aad) {
  int len = 0;
  // The cipher is chosen first so the nonce length can be set before key and nonce are loaded.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce), encrypt) != 1)
    return false;
  // Additional data goes in with a null output buffer, so it is authenticated but produces no
  // output.
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1;
}

// Runs `in` through the started cipher into `out` (as long as `in`; GCM adds no padding).
bool gcm_update(EVP_CIPHER_CTX* ctx, std::string_view in, char* out) {
  int len = 0;
  return in.empty() || EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out), &len, bytes_of(in),
                                        static_cast<int>(in.size())) == 1;
}

std::optional<std::string> open_value(const std::string& key, std::string_view nonce, std::string_view aad,
                                      std::string_view ciphertext, std::string_view tag) {
  CipherCtx c;
  if (!c.ctx) return std::nullopt;
  // GCM output is exactly as long as its input.
  std::string out(ciphertext.size(), '\0');
  if (!gcm_start(c.ctx, 0, key, nonce, aad) || !gcm_update(c.ctx, ciphertext, out.data())) return std::nullopt;
  // Copied because the tag control call takes a writable pointer.
  std::string t(tag);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), t.data()) != 1) return std::nullopt;
  unsigned char fin[16];
  int len = 0;
  // Final fails when the tag does not match; the partial plaintext is wiped before nothing is
  // returned.
  if (EVP_DecryptFinal_ex(c.ctx, fin, &len) != 1) {
    ::explicit_bzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Service and account joined by a 0x1f byte: ("svc", "acc") gives "svc\x1facc"; it is both the
// entry's map key and the v2 additional data.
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
  // Odd length or any non-hex character gives nullopt; digits of either case are accepted, and
  // empty text decodes to an empty string.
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

// A single-pass reader of the vault document: it is read on every call, so it avoids building a
// tree. It accepts exactly the JSON grammar (RFC 8259, UTF-8), keeps "entries" and skips every other
// top-level member.
class VaultReader {
 public:
  explicit VaultReader(std::string_view text) : s_(text) {}

  // Accepts one top-level object with exactly one "entries" member and nothing after it but white
  // space.
  bool read(VaultEntries& out) {
    ws();
    if (!eat('{')) return false;
    bool seen_entries = false;
    ws();
    if (!eat('}')) {
      for (;;) {
        std::string name;
        ws();
        if (!string(name)) return false;
        ws();
        if (!eat(':')) return false;
        ws();
        if (name == "entries") {
          if (seen_entries) return false;  // "entries" given twice
          seen_entries = true;
          if (!entries(out)) return false;
        } else if (!skip_value(0)) {
          return false;
        }
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    ws();
    return seen_entries && i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 128;

  bool entries(VaultEntries& out) {
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return true;
    for (;;) {
      std::string key;
      ws();
      if (!string(key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (literal("null")) {
        // A key given twice keeps its last value.
        out[std::move(key)] = std::nullopt;
      } else {
        std::string value;
        if (!string(value)) return false;  // neither a string nor null
        out[std::move(key)] = std::move(value);
      }
      ws();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool skip_value(int depth) {
    // Nesting deeper than kMaxDepth is refused, so a crafted document cannot exhaust the stack.
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (eat(close)) return true;
      for (;;) {
        ws();
        // c still holds the opening bracket, so only objects read a member name before each value.
        if (c == '{') {
          std::string ignored;
          if (!string(ignored)) return false;
          ws();
          if (!eat(':')) return false;
          ws();
        }
        if (!skip_value(depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    return number();
  }

  bool number() {
    std::size_t start = i_;
    // JSON numbers: a lone 0 or digits without a leading zero, a fraction needing a digit, an
    // exponent needing a digit; "-" alone fails, and "01" leaves "1" for the caller to reject.
    eat('-');
    if (eat('0')) {
    } else if (digits() == 0) {
      return false;
    }
    if (eat('.') && digits() == 0) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (digits() == 0) return false;
    }
    return i_ > start;
  }

  std::size_t digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ - start;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      // Plain bytes are copied in runs; seen ORs them together so the UTF-8 check runs only when a
      // byte with the high bit appears.
      std::size_t run = i_;
      unsigned char seen = 0;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        seen |= c;
        ++i_;
      }
      // Input ended inside the string.
      if (i_ >= s_.size()) return false;
      std::string_view raw = s_.substr(run, i_ - run);
      if ((seen & 0x80) && !utf8::is_valid(raw)) return false;  // plain ASCII needs no check
      out.append(raw);
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool hex4(std::uint32_t& v) {
    // Needs four characters left before reading any.
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) { vyr::utf8::append(out, static_cast<char32_t>(cp)); }

  // Only the four JSON white-space characters are skipped.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

CredentialResult<VaultEntries> parse_vault(std::string_view bytes) {
  VaultEntries entries;
  // Any grammar error gives the one fixed message, without position or content.
  if (!VaultReader(bytes).read(entries)) return std::unexpected(fixed("credential vault corrupt"));
  return entries;
}

std::string serialize_vault(const VaultEntries& entries) {
  std::size_t estimate = 16;
  // A capacity guess only: four bytes for "null", sixteen per entry for quotes, separators and
  // escapes.
  for (const auto& [k, v] : entries) estimate += k.size() + (v ? v->size() : 4) + 16;
  std::string out;
  out.reserve(estimate);
  out += "{\"entries\":{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, k);
    out.push_back(':');
    if (v) json::append_string(out, *v);
    else out += "null";
  }
  out += "}}";
  return out;
}

CredentialResult<VaultEntries> read_vault(const std::string& root) {
  auto bytes = read_file_if_regular(root + "/credentials.enc");
  if (!bytes) return std::unexpected(bytes.error());
  // A missing vault file reads as no entries.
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
  // The temporary sits in the target's directory so rename stays within one file system; O_EXCL
  // makes a name collision retry with new random letters, up to 65536 times.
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
  // Every failure before the rename removes the temporary file.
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
    // A write that makes no progress is reported as EIO rather than looping forever.
    if (n == 0) return fail(EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!fsync_retrying(fd)) return fail(errno);
  // rename replaces the target in one step, so readers see either the old content or the new,
  // never a partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The new content is in place; a failure from here on is still reported.
  ::close(file.fd);
  file.fd = -1;
  // Syncing the directory makes the rename itself durable.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return std::unexpected(os_error(errno));
  if (!fsync_retrying(d.fd)) return std::unexpected(os_error(errno));
  return {};
}

std::string derive_vault_key(std::string_view machine_id_bytes) {
  std::string input(machine_id_bytes);
  input.append(kKeyLabel);
  unsigned char digest[32];
  unsigned int len = 0;
  // The key is the SHA-256 of the identifier bytes followed by kKeyLabel, 32 bytes; the
  // intermediate copies are wiped.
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
  // The ciphertext and the 16-byte tag share one buffer, the tag after the ciphertext.
  std::string out(plaintext.size() + kTagLen, '\0');
  if (!gcm_start(c.ctx, 1, key, nonce, aad) || !gcm_update(c.ctx, plaintext, out.data())) return std::nullopt;
  unsigned char fin[16];
  int len = 0;
  if (EVP_EncryptFinal_ex(c.ctx, fin, &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + plaintext.size()) != 1)
    return std::nullopt;
  // The result is prefix, hex nonce, hex ciphertext, hex tag: a 5-byte value gives 7 + 24 + 42 =
  // 73 characters.
  std::string result(prefix);
  result += hex_encode(nonce);
  result += hex_encode(out);
  return result;
}

CredentialResult<std::string> encrypt_credential(const std::string& root, const VaultEntries& entries,
                                                 std::string_view service, std::string_view account,
                                                 std::string_view value) {
  unsigned char nonce[kNonceLen];
  // A fresh random nonce for every seal, so setting the same value twice stores different text.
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
  // Shorter than a prefix cannot match either format.
  if (stored.size() < 7) return std::unexpected(fixed("unknown credential format"));
  if (stored.starts_with(kPrefixV2)) {
    aad = entry_key(service, account);
  } else if (stored.starts_with(kPrefixV1)) {
    aad = std::string(service);
  } else {
    return std::unexpected(fixed("unknown credential format"));
  }
  auto raw = hex_decode(stored.substr(7));
  // Decoded bytes are nonce, ciphertext, tag; at least 28 bytes, and exactly 28 means an empty
  // value.
  if (!raw || raw->size() < kNonceLen + kTagLen) return std::unexpected(fixed("credential ciphertext corrupt"));
  auto key = vault_key(root, entries);
  if (!key) return std::unexpected(key.error());
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceLen);
  std::string_view tag = all.substr(all.size() - kTagLen);
  std::string_view ciphertext = all.substr(kNonceLen, all.size() - kNonceLen - kTagLen);
  std::optional<std::string> plain;
  // An oversized part leaves plain empty, which is reported as a decryption failure.
  if (ciphertext.size() <= (1u << 30) && aad.size() <= (1u << 30)) plain = open_value(*key, nonce, aad, ciphertext, tag);
  ::explicit_bzero(key->data(), key->size());
  if (!plain) return std::unexpected(fixed("credential decryption failed"));
  // Values are sealed only after a UTF-8 check, so anything else is refused and wiped.
  if (!utf8::is_valid(*plain)) {
    ::explicit_bzero(plain->data(), plain->size());
    return std::unexpected(fixed("credential encoding invalid"));
  }
  return std::move(*plain);
}

namespace {

bool names_valid(std::string_view service, std::string_view account) {
  return utf8::is_valid(service) && utf8::is_valid(account);
}

// Takes the vault's lock, reads its entries and runs `body` on them; the lock is released when
// `body` returns.
template <class Body>
auto with_locked_entries(const std::string& root, Body&& body) -> decltype(body(std::declval<VaultEntries&>())) {
  auto lock = lock_vault(root);
  if (!lock) return std::unexpected(lock.error());
  Fd held(*lock);
  auto entries = read_vault(root);
  if (!entries) return std::unexpected(entries.error());
  return body(*entries);
}

}  // namespace

CredentialResult<void> FileVault::set(std::string_view service, std::string_view account, std::string_view value) {
  // Names and value are checked before the lock is taken, so invalid input never touches the
  // files.
  if (!names_valid(service, account) || !utf8::is_valid(value)) return std::unexpected(fixed("credential encoding invalid"));
  return with_locked_entries(root_, [&](VaultEntries& entries) -> CredentialResult<void> {
    auto sealed = encrypt_credential(root_, entries, service, account, value);
    if (!sealed) return std::unexpected(sealed.error());
    // Overwrites a sealed value or a tombstone alike.
    entries[entry_key(service, account)] = std::move(*sealed);
    return write_vault(root_, entries);
  });
}

CredentialResult<void> FileVault::remove(std::string_view service, std::string_view account) {
  if (!names_valid(service, account)) return std::unexpected(fixed("credential encoding invalid"));
  return with_locked_entries(root_, [&](VaultEntries& entries) -> CredentialResult<void> {
    // The legacy store is not touched: a deleted secret stays deleted.
    entries[entry_key(service, account)] = std::nullopt;
    return write_vault(root_, entries);
  });
}

CredentialResult<std::optional<std::string>> FileVault::get(std::string_view service, std::string_view account) {
  if (!names_valid(service, account)) return std::unexpected(fixed("credential encoding invalid"));
  return with_locked_entries(root_, [&](VaultEntries& entries) -> CredentialResult<std::optional<std::string>> {
    std::string key = entry_key(service, account);
    // A recorded entry, sealed or tombstone, is answered from the vault alone.
    if (auto it = entries.find(key); it != entries.end()) {
      if (!it->second) return std::optional<std::string>{};  // tombstone: never ask the legacy store again
      auto plain = decrypt_credential(root_, entries, service, account, *it->second);
      if (!plain) return std::unexpected(plain.error());
      return std::optional<std::string>{std::move(*plain)};
    }
    // First sight of this key: ask the legacy store once, under the lock, and record its answer.
    std::optional<std::string> legacy_value;
    if (legacy_) {
      auto answer = legacy_->get(service, account);
      // A legacy failure records nothing, so the next get asks the legacy store again.
      if (!answer) return std::unexpected(answer.error());
      legacy_value = std::move(*answer);
    }
    if (legacy_value) {
      auto sealed = encrypt_credential(root_, entries, service, account, *legacy_value);
      if (!sealed) return std::unexpected(sealed.error());
      entries[key] = std::move(*sealed);
    } else {
      // No legacy store or no legacy value leaves a tombstone, and later calls return none without
      // asking.
      entries[key] = std::nullopt;
    }
    // If the write fails, the legacy answer is not returned and nothing is recorded.
    if (auto w = write_vault(root_, entries); !w) return std::unexpected(w.error());
    return legacy_value;
  });
}

}  // namespace vyr::keyring
