/*
 * Downloads and verifies one update package. download_update_package first repeats the catalogue
 * check, then works in a folder named after the expected digest: a final file that already
 * verifies is reused, otherwise "package.part" is resumed with a Range request or fetched whole.
 * During the transfer, libcurl hands header lines to on_header (into Transfer::content_range),
 * body chunks to on_body (Transfer::write_chunk) and progress ticks to on_progress (the
 * StopCheck). The first body chunk makes Transfer::decide judge the response and open the file.
 * Each chunk then goes to a HashPipe, whose thread writes and hashes it. Progress, the ready
 * package and the final stage are published through UpdateService.
 */
#include "app/update/update_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/update/package_url.hpp"
#include "app/update/updates.hpp"
#include "libs/common/sha256.hpp"
#include "libs/mail-core/network/curl_easy.hpp"

namespace vyr::update {
namespace fs = std::filesystem;
namespace {

// Read buffer size in bytes (64 KiB) used when hashing a file from disk.
constexpr std::size_t kHashRead = 65536;

// Changes only 'A'–'Z' and leaves every other byte alone, so upper-case digests and header names
// compare equal to lower-case ones.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Feeds the first `length` bytes of an open file into `hash`; false on a read error.
template <class Hash>
bool hash_fd(int fd, std::uint64_t length, Hash& hash) {
  std::vector<char> buf(kHashRead);
  std::uint64_t done = 0;
  // End of file before `length` bytes counts as a failure (n == 0), so a file shorter than the
  // kept offset is refused. EINTR is retried.
  while (done < length) {
    ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes a byte stream to a file and computes its SHA-256 on a thread of its own, so that both
// overlap the transfer. The bytes wait in at most kQueued blocks of kBlock bytes: memory stays the
// same for any size. Bytes given before `write_to` are only hashed (a kept partial file).
class HashPipe {
 public:
  // 1 MiB blocks with at most 8 queued: about 8 MiB wait in the queue, plus the block being filled
  // and the one being written.
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kQueued = 8;

  // worker_ is declared last, so every other member is constructed before run() starts on the new
  // thread. Moving its declaration up would let the thread touch uninitialised members.
  HashPipe() : worker_([this] { run(); }) { block_.reserve(kBlock); }
  // Joins the thread before any member is destroyed, so run() never outlives the queue or the
  // hash.
  ~HashPipe() { drain(); }
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // From now on every block is also written to `fd` (still open until `drain` returns).
  void write_to(int fd) {
    // Bytes already buffered are pushed with fd_ still -1, so the kept prefix is hashed but not
    // written to the file a second time.
    if (!block_.empty()) push();
    fd_ = fd;
  }
  void update(const char* data, std::size_t len) {
    while (len > 0) {
      // Fills the current block up to kBlock. For example, 1.5 MiB given to an empty block pushes
      // 1 MiB and keeps 0.5 MiB until the next update or drain.
      std::size_t take = std::min(len, kBlock - block_.size());
      block_.append(data, take);
      data += take;
      len -= take;
      if (block_.size() == kBlock) push();
    }
  }
  bool write_failed() const { return write_failed_.load(std::memory_order_acquire); }
  // Writes and hashes everything given so far and stops the thread; idempotent.
  void drain() {
    // After the join the thread is no longer joinable, so a second drain (for example from the
    // destructor after finish_hex) returns at once.
    if (!worker_.joinable()) return;
    if (!block_.empty()) push();
    {
      std::lock_guard l(m_);
      // The worker leaves only when done_ is set and the queue is empty, so every pushed block is
      // still written and hashed.
      done_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }
  // The digest is read only after the join, when no other thread touches hash_.
  std::string finish_hex() {
    drain();
    return hash_.finish_hex();
  }

 private:
  struct Block {
    std::string bytes;
    int fd;  // -1: hash only
  };
  // Blocks the calling (transfer) thread while 8 blocks wait, which slows the download to the
  // disk's pace instead of growing memory.
  void push() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return queue_.size() < kQueued; });
    queue_.push_back(Block{std::move(block_), fd_});
    // Gives the moved-from string a defined empty state before reserving the next block.
    block_ = std::string();
    block_.reserve(kBlock);
    // A single condition variable serves both "room in the queue" and "work or done", so every
    // change wakes all waiters.
    cv_.notify_all();
  }
  void run() {
    while (true) {
      Block next;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
      }
      // After the first failed write, later blocks are no longer written but are still hashed. The
      // failure reaches the caller through write_failed().
      if (next.fd >= 0 && !write_failed()) {
        std::size_t done = 0;
        while (done < next.bytes.size()) {
          ssize_t n = ::write(next.fd, next.bytes.data() + done, next.bytes.size() - done);
          if (n < 0 && errno == EINTR) continue;
          // A zero-byte write counts as failure so the loop cannot spin forever.
          if (n <= 0) {
            write_failed_.store(true, std::memory_order_release);
            break;
          }
          done += static_cast<std::size_t>(n);
        }
      }
      hash_.update(next.bytes);
    }
  }

  Sha256 hash_;  // touched by the worker only until it is joined
  std::string block_;
  int fd_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Block> queue_;
  bool done_ = false;
  std::atomic<bool> write_failed_{false};
  std::thread worker_;
};

// A missing file gives no error from fs::remove, so this is true for both "removed" and "was not
// there".
bool remove_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  return !ec;
}

// One transfer of the package body into "package.part", hashing as it writes.
struct Transfer {
  const UpdateConfig* config = nullptr;
  UpdateService* service = nullptr;
  const StopCheck* stop = nullptr;
  fs::path part;
  // Bytes kept from an earlier attempt. decide resets it to 0 when the server sends the whole
  // file.
  std::uint64_t offset = 0;
  std::uint64_t expected = 0;
  // Bytes now in the partial file, including the kept offset. This counter is compared with
  // `expected` at the end.
  std::uint64_t received = 0;
  CURL* curl = nullptr;

  // Set once the response has been judged, which happens on the first body chunk or after an empty
  // transfer.
  bool decided = false;
  int fd = -1;
  HashPipe hash;
  std::string content_range;  // of the last response's headers
  std::optional<UpdateError> error;

  // Runs on every early return of download_update_package, so queued bytes are written before the
  // descriptor closes and the partial file can be resumed.
  ~Transfer() {
    hash.drain();  // every byte received reaches the partial file before it is closed
    if (fd >= 0) ::close(fd);
  }

  // Looks at the response once its headers are in: status, range, then opens the partial file.
  bool decide() {
    // Set before judging, so a failed decide is not run a second time.
    decided = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 200 means the full body follows, whether or not a range was asked for, so the file is
    // truncated and hashed from zero.
    if (status == 200) {
      offset = 0;  // the whole file comes again
    } else if (status == 206 && offset > 0) {
      const std::string want =
          "bytes " + std::to_string(offset) + "-" + std::to_string(expected - 1) + "/" + std::to_string(expected);
      if (content_range != want) {
        error = code::kInvalidMetadata;
        return false;
      }
    } else {
      error = code::kDownloadFailed;
      return false;
    }
    // O_TRUNC for a fresh start and O_APPEND for a resume, so new bytes land after the kept
    // prefix.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : O_APPEND);
    fd = ::open(part.c_str(), flags, 0666);
    if (fd < 0) {
      error = code::kDownloadFailed;
      return false;
    }
    if (offset > 0) {
      // The digest covers the bytes kept from the earlier attempt too.
      int rfd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = rfd >= 0 && hash_fd(rfd, offset, hash);
      if (rfd >= 0) ::close(rfd);
      if (!ok) {
        error = code::kDownloadFailed;
        return false;
      }
    }
    hash.write_to(fd);
    // Progress starts at the kept size, so the shown byte counts are for the whole package.
    received = offset;
    service->set_stage(stage::kDownloading, received, expected);
    return true;
  }

  bool write_chunk(const char* data, std::size_t len) {
    // The headers are complete when the first body chunk arrives, so the response is judged here.
    if (!decided && !decide()) return false;
    received += len;
    // More bytes than the catalogue size ends the download. With expected 5000, received 4000 and
    // a chunk of 2000, the sum 6000 is too large. The partial file is deleted (integrity_failed),
    // or download_failed is reported if the deletion fails. The overflowing chunk itself is never
    // written.
    if (received > expected) {
      hash.drain();
      ::close(fd);
      fd = -1;
      error = remove_if_present(part) ? code::kIntegrityFailed : code::kDownloadFailed;
      return false;
    }
    // A write failure on the worker thread shows up here on a later chunk. Returning false makes
    // libcurl abort, and the set error becomes the result.
    if (hash.write_failed()) {
      error = code::kDownloadFailed;
      return false;
    }
    hash.update(data, len);
    service->set_stage(stage::kDownloading, received, expected);
    return true;
  }

};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each response's status line clears the value, so a Content-Range from an earlier response in
  // the same transfer is not used.
  if (line.starts_with("HTTP/")) t->content_range.clear();  // a new response begins
  constexpr std::string_view name = "content-range:";
  // Header names are compared case-insensitively by lowering just the name's length of the line.
  if (line.size() >= name.size()) {
    std::string head = lower_ascii(std::string(line.substr(0, name.size())));
    if (head == name) {
      std::string_view v = line.substr(name.size());
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // Any control or non-ASCII byte in the value replaces it with a marker that no wanted range
      // can equal, so decide reports invalid_metadata.
      bool visible = true;
      for (unsigned char c : v) visible = visible && c >= 0x20 && c < 0x7F;
      t->content_range = visible ? std::string(v) : std::string("\x01");  // never equal to a wanted range
    }
  }
  // Returning the full length tells libcurl the header line was taken.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning 0, less than was given, makes libcurl stop with a write error. The caller then
  // reports Transfer::error.
  return t->write_chunk(data, size * n) ? size * n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The stop check is polled on each progress tick, so cancellation and the time limit take effect
  // mid-transfer.
  if (auto code = (*t->stop)()) {
    t->error = *code;
    return 1;  // aborts the transfer; the partial file stays for the next attempt
  }
  return 0;
}

}  // namespace

// The injected operation takes the paths as strings and decides success by itself.
bool rename_path(const UpdateConfig& config, const fs::path& from, const fs::path& to) {
  if (config.file_ops.rename) return config.file_ops.rename(from.string(), to.string());
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::expected<void, UpdateError> verify_package_digest(const fs::path& path, const UpdateStatus& record) {
  struct stat st {};
  // The size is checked before any reading, so a missing file, a non-regular file or a wrong size
  // fails with integrity_failed without hashing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != record.expected_size)
    return std::unexpected(code::kIntegrityFailed);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(code::kDownloadFailed);
  Sha256 hash;
  std::vector<char> buf(kHashRead);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(code::kDownloadFailed);
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The expected digest is lowered before the comparison, so catalogue digests in either case
  // match.
  if (hash.finish_hex() != lower_ascii(record.expected_sha256)) return std::unexpected(code::kIntegrityFailed);
  return {};
}

std::expected<void, UpdateError> download_update_package(const UpdateConfig& config, UpdateService& service,
                                                         const UpdateHost& host, const StopCheck& stop) {
  // The catalogue is read again rather than trusting the stored status, so the download always
  // targets the current offer.
  auto fresh = check_update_catalogue(config, host.bundle_identifier, host.current_version);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->stage != stage::kAvailable) return std::unexpected(code::kNotAvailable);
  auto token = update_feed_token(config);
  if (!token) return std::unexpected(token.error());
  // Redirects are not followed for the package body, unlike the catalogue check.
  auto client = net::CurlEasy::https(
      update_client_options(config, config.download_request_timeout, false, host.current_version));
  if (!client) return std::unexpected(code::kDownloadFailed);

  if (!host.app_data_dir) return std::unexpected(code::kDownloadFailed);
  auto data_dir = host.app_data_dir();
  if (!data_dir) return std::unexpected(code::kDownloadFailed);
  // One folder per expected digest, for example <data>/updates/<sha256>/, so a partial file is
  // resumed only for the same package.
  const fs::path folder = *data_dir / "updates" / fresh->expected_sha256;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(code::kDownloadFailed);
  UpdateStatus record = *fresh;
  record.stage = std::string(stage::kDownloading);
  // Publishes the target package with stage "downloading" before any file work.
  service.store(record);

  auto url = parse_package_url(record.downloadUrl);
  if (!url) return std::unexpected(code::kInvalidMetadata);
  // The extension is taken after the last dot, which must come after the last slash.
  // "/x/package.dmg" gives "dmg", while "/a.b/file" is refused.
  std::size_t dot = url->path.rfind('.');
  std::size_t slash = url->path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return std::unexpected(code::kInvalidMetadata);
  const std::string ext = url->path.substr(dot + 1);
  // Only these four extensions are accepted, and case matters ("DMG" is refused).
  if (ext != "dmg" && ext != "exe" && ext != "deb" && ext != "AppImage") return std::unexpected(code::kInvalidMetadata);
  const fs::path final_file = folder / ("package." + ext);
  const fs::path part = folder / "package.part";
  const std::uint64_t expected = record.expected_size;

  // Stores the package before switching the stage to "ready", so a caller that sees "ready" finds
  // the package.
  auto make_ready = [&]() -> std::expected<void, UpdateError> {
    service.set_ready_package(ReadyPackage{record, final_file.string()});
    service.set_stage(stage::kReady, expected, expected);
    return {};
  };

  // A complete package verified earlier is never fetched again.
  auto existing = verify_package_digest(final_file, record);
  if (existing) return make_ready();
  // Integrity_failed also covers "no file yet", so only read failures stop here.
  if (existing.error() != code::kIntegrityFailed) return std::unexpected(existing.error());
  if (fs::remove(final_file, ec); ec) return std::unexpected(code::kDownloadFailed);

  std::uint64_t offset = 0;
  struct stat st {};
  // lstat does not follow a symbolic link. A part that is not a regular file, or is longer than
  // the package, is deleted and the download restarts from zero. A 3000-byte part of a 5000-byte
  // package resumes at offset 3000.
  if (::lstat(part.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(code::kDownloadFailed);
  } else if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= expected) {
    offset = static_cast<std::uint64_t>(st.st_size);
  } else if (!remove_if_present(part)) {
    return std::unexpected(code::kDownloadFailed);
  }

  std::optional<std::string> streamed_digest;
  std::uint64_t received = offset;
  // When the part already holds the full size, no request is made and the file is verified from
  // disk.
  if (offset < expected) {
    Transfer t;
    t.config = &config;
    t.service = &service;
    t.stop = &stop;
    t.part = part;
    t.offset = offset;
    t.expected = expected;
    t.curl = client->get();
    CURL* c = client->get();
    // The bearer header is added only when the dev channel gave a token.
    if (*token && !client->add_header("Authorization", "Bearer " + **token))
      return std::unexpected(code::kDownloadFailed);
    // With offset 3000 the request carries "Range: bytes=3000-".
    if (offset > 0 && !client->add_header("Range", "bytes=" + std::to_string(offset) + "-"))
      return std::unexpected(code::kDownloadFailed);
    curl_easy_setopt(c, CURLOPT_URL, record.downloadUrl.c_str());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);
    // A callback's own error is checked before the libcurl result, because aborting from a
    // callback also makes curl_easy_perform fail.
    if (t.error) return std::unexpected(*t.error);
    if (rc != CURLE_OK) return std::unexpected(code::kDownloadFailed);
    // With no body at all the write callback never ran, so the response is judged here and the
    // file is created or truncated.
    if (!t.decided && !t.decide()) return std::unexpected(*t.error);  // an empty body
    // finish_hex drains the pipe, so every write has happened before write_failed and close are
    // checked.
    streamed_digest = t.hash.finish_hex();
    if (t.hash.write_failed()) return std::unexpected(code::kDownloadFailed);
    // A failed close counts as a failed download, since buffered data may be lost. fd is cleared
    // either way so the destructor does not close it again.
    if (::close(t.fd) != 0) {
      t.fd = -1;
      return std::unexpected(code::kDownloadFailed);
    }
    t.fd = -1;
    received = t.received;
  }
  if (auto code = stop()) return std::unexpected(*code);

  service.set_stage(stage::kVerifying, received, expected);
  std::expected<void, UpdateError> verified;
  // streamed_digest is set only when a transfer ran. Otherwise the complete part is hashed from
  // disk.
  if (streamed_digest) {
    // The bytes were hashed as they were written; only the size is read back.
    if (received != expected || *streamed_digest != lower_ascii(record.expected_sha256))
      verified = std::unexpected(code::kIntegrityFailed);
  } else {
    verified = verify_package_digest(part, record);
  }
  // A cancellation during the check discards its result; the partial file stays.
  if (auto code = stop()) return std::unexpected(*code);
  // A part that fails verification is deleted, so the next attempt starts from zero instead of
  // resuming bad bytes.
  if (!verified) {
    if (!remove_if_present(part)) return std::unexpected(code::kDownloadFailed);
    return std::unexpected(verified.error());
  }
  // After the rename, the next download call finds the verified final file and skips the transfer.
  if (!rename_path(config, part, final_file)) return std::unexpected(code::kDownloadFailed);
  return make_ready();
}

}  // namespace vyr::update
