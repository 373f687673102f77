/*
 * Locates the core executable and checks it and its manifest against a CorePin. locate_core_binary
 * picks a candidate path from the resource root, the running executable's directory and an
 * override variable, and refuses the override in packaged layouts. core_manifest_path expects
 * core-manifest.json in the same directory. verify_core_manifest parses strictly, rejecting
 * duplicate, missing and unknown members, and compares every pinned text and the byte count.
 * verify_core_descriptor compares the file's size and then its SHA-256. The resource root is one
 * process-wide value, guarded by a mutex and set at most once.
 */
#include "mail-ai/corehost/core_pairing.hpp"
#include "libs/common/sha256.hpp"
#include "libs/common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::corehost {
namespace fs = std::filesystem;

namespace {

// Guards g_root. set_resource_root writes it and resource_root reads it.
std::mutex g_root_mu;
std::optional<fs::path> g_root;

// fs::status follows symlinks. The error_code form turns a missing file or a permission failure
// into false instead of an exception.
bool is_regular_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Only these six ASCII characters count as white space.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Strict manifest reading: every listed member required, nothing else, no member twice, and only
// white space after the object.
struct ManifestError {
  std::string message;
};

// Returns a pointer into obj, or nullptr when the key is absent.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Missing members are reported before unknown ones. For example, an object with core_commit,
// binary and extra fails as missing `binding`. Each message is prefixed with `where`.
std::expected<void, std::string> expect_members(const nlohmann::json& obj, std::string_view where,
                                                std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return std::unexpected(std::string(where) + ": expected an object");
  for (const char* k : keys) {
    if (member(obj, k) == nullptr) return std::unexpected(std::string(where) + ": missing field `" + k + "`");
  }
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (const char* want : keys) known = known || k == want;
    if (!known) return std::unexpected(std::string(where) + ": unknown field `" + k + "`");
  }
  return {};
}

// Precondition: expect_members has already confirmed that the key is present, so v is dereferenced
// directly.
std::expected<std::string, std::string> text_member(const nlohmann::json& obj, const char* key,
                                                    std::string_view where) {
  const auto* v = member(obj, key);
  if (!v->is_string()) return std::unexpected(std::string(where) + "." + key + ": expected a string");
  return v->get<std::string>();
}

}  // namespace

// Without the generated pins linked in (unit tests), nothing matches: every check fails closed.
__attribute__((weak)) const CorePin& compiled_core_pin() {
  // The weak definition is replaced at link time by any strong one. This default-constructed pin
  // lives for the whole program and is returned by reference.
  static const CorePin none{};
  return none;
}

// The first call wins. Later calls keep the first directory and return false.
bool set_resource_root(fs::path dir) {
  std::lock_guard lk(g_root_mu);
  if (g_root) return false;
  g_root = std::move(dir);
  return true;
}

// Returns a copy taken under the lock.
std::optional<fs::path> resource_root() {
  std::lock_guard lk(g_root_mu);
  return g_root;
}

std::expected<fs::path, std::string> locate_core_binary(const CoreLocationInputs& in) {
  fs::path candidate;
  if (in.resource_root) {
    // A packaged build never takes a core from elsewhere; any value of the override is refused.
    if (in.override_value) return std::unexpected(std::string("packaged Mail refuses a development core override"));
    candidate = *in.resource_root / "core" / "vyr-core-mail";
  } else {
    // The stored error text is returned as it is.
    if (!in.executable) return std::unexpected(in.executable_error);
    fs::path dir = in.executable->parent_path();
    if (dir.empty()) return std::unexpected(std::string("host executable has no directory"));
    // The override counts only when it is valid UTF-8 and not all white space. It is never used as
    // a path, only as a reason to refuse.
    bool override_present = in.override_value && utf8::is_valid(*in.override_value) && !blank(*in.override_value);
    // For example, an executable at X/Contents/MacOS/vyr-mail gives
    // X/Contents/Resources/core/vyr-core-mail.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
      if (override_present) return std::unexpected(std::string("packaged Mail refuses a development core override"));
      candidate = dir.parent_path() / "Resources" / "core" / "vyr-core-mail";
    } else {
      // Development layout: the override never names a path; the core sits beside us.
      candidate = dir / "core" / "vyr-core-mail";
    }
  }
  // A missing file, a directory or a dangling link all fail here.
  if (!is_regular_following_links(candidate)) {
    return std::unexpected(std::string("Mail private core is missing from the fixed package"));
  }
  return candidate;
}

std::expected<fs::path, std::string> locate_core_binary() {
  CoreLocationInputs in;
  in.resource_root = resource_root();
  std::error_code ec;
  // On Linux, this link names the running executable. A failure's message is kept for the overload
  // above.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    in.executable_error = ec.message();
  } else {
    in.executable = exe;
  }
  // The override is stored as raw bytes. Its validity is judged later.
  if (const char* v = std::getenv("VYR_CORE_MAIL_BIN")) in.override_value = std::string(v);
  return locate_core_binary(in);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::expected<void, std::string> verify_core_descriptor(int fd, const CorePin& pin) {
  auto read_error = [](int err) { return std::unexpected("read core binary: " + std::string(std::strerror(err))); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_error(errno);
  // A directory is refused with the EISDIR text before any size comparison.
  if (S_ISDIR(st.st_mode)) return read_error(EISDIR);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is checked before hashing. For example, a pin of 5000000 bytes against a file of
  // 4999999 bytes fails without reading anything.
  if (size != pin.binary_bytes) {
    return std::unexpected("core binary size " + std::to_string(size) + " does not match pinned " +
                           std::to_string(pin.binary_bytes));
  }
  Sha256 digest;
  std::vector<unsigned char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    // pread at the running offset reads in 1 MiB chunks and leaves the descriptor's own file
    // position unchanged.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(errno);
    if (n == 0) break;
    digest.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  // The file changed size while it was read: what was hashed is not what was measured.
  if (total != pin.binary_bytes) {
    return std::unexpected("core binary size " + std::to_string(total) + " does not match pinned " +
                           std::to_string(pin.binary_bytes));
  }
  const std::string hex = digest.finish_hex();
  // This is an exact string comparison, so the pinned digest must have the same letter case as
  // finish_hex.
  if (hex != pin.binary_sha256) {
    return std::unexpected(std::string("core binary digest does not match the pinned pairing"));
  }
  return {};
}

// The path form opens, checks and closes. The descriptor it checked is not the one that would
// later run.
std::expected<void, std::string> verify_core_binary(const fs::path& core, const CorePin& pin) {
  int fd = ::open(core.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("read core binary: " + std::string(std::strerror(errno)));
  auto r = verify_core_descriptor(fd, pin);
  ::close(fd);
  return r;
}

// The manifest must be a regular file, after following links, in the binary's own directory.
std::expected<fs::path, std::string> core_manifest_path(const fs::path& core) {
  fs::path dir = core.parent_path();
  if (dir.empty()) return std::unexpected(std::string("binary has no parent"));
  fs::path manifest = dir / "core-manifest.json";
  if (!is_regular_following_links(manifest)) {
    return std::unexpected(std::string("core-manifest.json is missing next to the core binary"));
  }
  return manifest;
}

std::expected<void, std::string> verify_core_manifest(std::string_view text, const CorePin& pin) {
  auto unreadable = [](std::string m) { return std::unexpected("core manifest unreadable: " + std::move(m)); };
  // Duplicate members are detected while parsing: one key set per open object.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  // Each object start pushes a fresh key set, so nested objects are checked separately:
  // {"a":{"a":1}} is no duplicate. Only the first duplicate is kept for the message.
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      open.emplace_back();
    } else if (ev == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (ev == E::key && !open.empty()) {
      auto k = parsed.get<std::string>();
      if (!open.back().insert(k).second && duplicate.empty()) duplicate = k;
    }
    // Returning true keeps every parsed value, so nothing is discarded by the callback.
    return true;
  };
  // With exceptions off, invalid JSON, including non-white-space text after the object, yields a
  // discarded value.
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return unreadable("invalid JSON");
  if (!duplicate.empty()) return unreadable("duplicate field `" + duplicate + "`");

  // Each level is checked before it is indexed, so operator[] below reads only members that exist.
  if (auto r = expect_members(doc, "manifest", {"core_commit", "binary", "binding"}); !r) return unreadable(r.error());
  const auto& bin = doc["binary"];
  if (auto r = expect_members(bin, "binary", {"name", "bytes", "sha256"}); !r) return unreadable(r.error());
  const auto& binding = doc["binding"];
  if (auto r = expect_members(binding, "binding", {"profile", "contract", "pack"}); !r) return unreadable(r.error());
  const auto& pack = binding["pack"];
  if (auto r = expect_members(pack, "binding.pack",
                              {"profile", "pack_id", "version", "content_sha256", "core_contract", "tool_contract"});
      !r) {
    return unreadable(r.error());
  }
  // Negative numbers, fractions and strings fail. For example, 5e6 parses as a floating-point
  // value and is rejected.
  if (!bin["bytes"].is_number_unsigned()) return unreadable("binary.bytes: expected an unsigned integer");

  struct Field { const nlohmann::json* obj; const char* key; const char* where; std::string_view want; };
  // The pack's profile is compared with the same pin.profile as the binding's profile.
  const Field fields[] = {
      {&doc, "core_commit", "manifest", pin.core_commit},
      {&bin, "name", "binary", pin.binary_name},
      {&bin, "sha256", "binary", pin.binary_sha256},
      {&binding, "contract", "binding", pin.contract},
      {&binding, "profile", "binding", pin.profile},
      {&pack, "profile", "binding.pack", pin.profile},
      {&pack, "pack_id", "binding.pack", pin.pack_id},
      {&pack, "version", "binding.pack", pin.pack_version},
      {&pack, "content_sha256", "binding.pack", pin.pack_content_sha256},
      {&pack, "core_contract", "binding.pack", pin.core_contract},
      {&pack, "tool_contract", "binding.pack", pin.tool_contract},
  };
  // `same` accumulates instead of returning at the first difference. Every field is therefore
  // still type-checked, and a wrong type reports "unreadable" even when an earlier value already
  // differed.
  bool same = bin["bytes"].get<std::uint64_t>() == pin.binary_bytes;
  for (const auto& f : fields) {
    auto v = text_member(*f.obj, f.key, f.where);
    if (!v) return unreadable(v.error());
    same = same && *v == f.want;
  }
  // One text covers every mismatch and does not name the field.
  if (!same) return std::unexpected(std::string("core manifest does not match the embedded trusted pin"));
  return {};
}

}  // namespace vyr::corehost
