#include "app/update/bundle_signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "libs/common/sha256.hpp"

namespace vyr::update {
namespace fs = std::filesystem;
namespace {

void escape_into(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (c < '!' || c > '~' || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::expected<std::string, std::string> file_digest(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("cannot read " + p.string());
  Sha256 hash;
  std::vector<char> buf(65536);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected("cannot read " + p.string());
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hash.finish_hex();
}

// The components of a relative path, "." and empty ones left out.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

constexpr int kMaxLinkHops = 40;

// Resolves `target` from the folder `at` (components below the root, every one a real folder or
// file, no link) as the system would, following every link met inside the root. False as soon as
// the resolution leaves the root, meets an absolute link or exceeds the hop limit. A component
// that does not exist ends the lookup there: nothing below it can be reached through it.
bool resolves_inside(const fs::path& root, std::vector<std::string>& at, std::string_view target, int& hops) {
  if (target.empty() || target.front() == '/') return false;
  for (const std::string& c : components(target)) {
    if (c == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    fs::path p = root;
    for (const auto& part : at) p /= part;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;  // dangling: the rest is only text
    if (!S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return false;
    std::error_code ec;
    std::string next = fs::read_symlink(p, ec).string();
    if (ec) return false;
    at.pop_back();
    if (!resolves_inside(root, at, next, hops)) return false;
  }
  return true;
}

// Whether the link at `rel` (relative to the root) with `target` resolves inside the root, links
// of the bundle along the way followed: a chain of relative links cannot lead out either.
bool link_stays_inside(const fs::path& root, const std::string& rel, const std::string& target) {
  std::vector<std::string> at = components(rel);
  if (at.empty()) return false;
  at.pop_back();  // the link's own folder
  int hops = 0;
  return resolves_inside(root, at, target, hops);
}

struct Entry {
  std::string rel;
  std::string line;
};

std::expected<void, std::string> walk(const fs::path& root, const std::string& rel, std::vector<Entry>& out) {
  std::error_code ec;
  fs::directory_iterator it(rel.empty() ? root : root / rel, ec);
  if (ec) return std::unexpected("cannot list " + rel);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + rel);
    const std::string name = it->path().filename().string();
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (child == kSignatureFolder) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected("cannot inspect " + child);
    if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) return std::unexpected("special permission bits on " + child);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Entry e{child, {}};
    std::string path_text;
    escape_into(path_text, child);
    if (S_ISDIR(st.st_mode)) {
      e.line = std::string("d ") + mode + " " + path_text + " -\n";
      out.push_back(std::move(e));
      if (auto r = walk(root, child, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      auto digest = file_digest(it->path());
      if (!digest) return std::unexpected(digest.error());
      e.line = std::string("f ") + mode + " " + path_text + " " + *digest + "\n";
      out.push_back(std::move(e));
    } else if (S_ISLNK(st.st_mode)) {
      std::string target = fs::read_symlink(it->path(), ec).string();
      if (ec) return std::unexpected("cannot read link " + child);
      if (!link_stays_inside(root, child, target)) return std::unexpected("link leads out of the bundle: " + child);
      std::string target_text;
      escape_into(target_text, target);
      e.line = std::string("l ") + mode + " " + path_text + " " + target_text + "\n";
      out.push_back(std::move(e));
    } else {
      return std::unexpected("device, fifo or socket in the bundle: " + child);
    }
  }
  return {};
}

// A regular file of at most `limit` bytes, opened without following a link and without waiting
// on a fifo; anything else is refused.
std::expected<std::string, std::string> read_small_file(const fs::path& p, std::size_t limit) {
  const std::string unusable = "missing or unusable " + p.filename().string();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(unusable);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(unusable);
  }
  std::string bytes;
  std::vector<char> buf(65536);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected("cannot read " + p.filename().string());
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// A real folder (not a link to one).
bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<std::string, std::string> bundle_manifest(const fs::path& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("bundle is not a folder");
  std::vector<Entry> entries;
  if (auto r = walk(bundle, "", entries); !r) return std::unexpected(r.error());
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  std::string text;
  for (const auto& e : entries) text += e.line;
  return text;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<void, std::string> verify_bundle_signature(const fs::path& bundle,
                                                         std::span<const Ed25519PublicKey> keys) {
  const fs::path sig_dir = bundle / kSignatureFolder;
  // The signature folder holds the two files and nothing else; it and the folders above it are
  // real folders, so that nothing outside the bundle is read for the signature.
  std::error_code ec;
  if (!is_real_folder(bundle) || !is_real_folder(sig_dir.parent_path()) || !is_real_folder(sig_dir))
    return std::unexpected("bundle is not signed");
  for (fs::directory_iterator it(sig_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name != "manifest" && name != "manifest.sig") return std::unexpected("unexpected file in the signature folder");
  }
  if (ec) return std::unexpected("cannot list the signature folder");
  auto manifest = read_small_file(sig_dir / "manifest", 64u << 20);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = read_small_file(sig_dir / "manifest.sig", 64);
  if (!signature) return std::unexpected(signature.error());
  bool signed_by_trusted = std::any_of(keys.begin(), keys.end(),
                                       [&](const Ed25519PublicKey& k) { return ed25519_verify(k, *manifest, *signature); });
  if (!signed_by_trusted) return std::unexpected("manifest is not signed by a trusted key");
  auto actual = bundle_manifest(bundle);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != *manifest) return std::unexpected("bundle contents differ from the signed manifest");
  return {};
}

}  // namespace vyr::update
