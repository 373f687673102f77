/*
 * Reads and writes Content-Length framed JSON messages over raw file descriptors. FrameReader
 * keeps one heap buffer whose unread bytes lie between begin_ and end_. read_frame pulls header
 * lines through read_line, which calls fill only once the buffer is drained, and then copies the
 * body from whatever is still buffered before reading more. Bytes past the end of one frame stay
 * buffered for the next read_frame call, so one descriptor needs one reader for all of its frames.
 * write_frame shares no state with the reader and sends the header and then the body.
 */
#include "mail-ai/corehost/frame_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/common/ascii.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::corehost {
namespace {

// Space, tab, line feed, vertical tab, form feed and carriage return all count as blanks, so a
// value that ends in "\r\n" or is padded still parses.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

std::optional<std::uint64_t> parse_length_value(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // Only one "+" is dropped: "++5" fails on the second "+", and a lone "+" is left empty and fails
  // below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: "18446744073709551615" passes because 1844674407370955161 is not
    // above (UINT64_MAX - 5) / 10, while "...616" fails because (UINT64_MAX - 6) / 10 rounds down
    // to 1844674407370955160.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

FrameReader::FrameReader(int fd) : fd_(fd), buf_(new char[kReadBuffer]) {}

std::expected<std::size_t, std::string> FrameReader::fill(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The buffer is reset before reading because fill is only called once it is drained; at end of
  // stream end_ stays 0, so begin_ == end_ still means there is nothing buffered.
  begin_ = end_ = 0;
  for (;;) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("timed out"));
      pollfd p{fd_, POLLIN, 0};
      // duration_cast truncates the time left, so the extra millisecond keeps the wait from ending
      // just before the deadline and spinning. The 60-second cap keeps the value within int range,
      // and a wait that hits the cap loops back to recompute the time left.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(os_error(errno));
      if (r == 0) continue;  // re-check the deadline
    }
    // This is reached at once when there is no deadline, or after poll reports the descriptor
    // ready, which includes hangup, where read returns 0 for end of stream.
    ssize_t n = ::read(fd_, buf_.get(), kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    end_ = static_cast<std::size_t>(n);
    return end_;
  }
}

std::expected<bool, std::string> FrameReader::read_line(std::string& line,
                                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      auto n = fill(deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return any;  // a last line cut short by the end of the stream is still a line
    }
    const char* start = buf_.get() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    // Takes everything up to and including the first newline, or the whole buffered run when it
    // holds no newline and the line continues into the next fill.
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - begin_;
    // The newline counts toward the limit: 8191 characters plus "\n" is accepted, while 8192
    // characters plus "\n" fails, even when the line arrives over several fills.
    if (line.size() + take > kMaxHeaderLine) return std::unexpected(std::string("header line too long"));
    line.append(start, take);
    begin_ += take;
    any = true;
    if (nl) return true;
  }
}

std::expected<std::string, std::string> FrameReader::read_frame(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<std::uint64_t> length;
  std::string line;
  for (;;) {
    auto got = read_line(line, deadline);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(std::string("core closed"));
    // Each raw header line is checked on its own, with its line ending, before anything is
    // stripped.
    if (!utf8::is_valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A line holding only "\r\n" or "\n" ends the headers.
    if (line.empty()) break;
    auto colon = line.find(':');
    // Lines without a colon are skipped rather than refused.
    if (colon == std::string::npos) continue;
    if (ascii::iequals(std::string_view(line).substr(0, colon), "content-length")) {
      // The last Content-Length header wins, even when it cannot be read, so a good value followed
      // by an unreadable one ends in "no length".
      length = parse_length_value(std::string_view(line).substr(colon + 1));
    }
  }
  if (!length) return std::unexpected(std::string("no length"));
  if (*length > kMaxFrameBody) return std::unexpected(std::string("frame too large"));
  // The body is allocated only after the size check, so a claimed length can reserve at most 64
  // MiB.
  std::string body(static_cast<std::size_t>(*length), '\0');
  std::size_t have = 0;
  while (have < body.size()) {
    if (begin_ == end_) {
      // Large bodies go straight into their buffer.
      if (body.size() - have >= kReadBuffer && !deadline) {
        // This bypass is taken only without a deadline, because a direct read has no poll in front
        // of it and could wait without limit.
        ssize_t n = ::read(fd_, body.data() + have, body.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        have += static_cast<std::size_t>(n);
        continue;
      }
      auto n = fill(deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    }
    // Buffered bytes past the body stay between begin_ and end_ and become the start of the next
    // frame's headers.
    std::size_t take = std::min(end_ - begin_, body.size() - have);
    std::memcpy(body.data() + have, buf_.get() + begin_, take);
    begin_ += take;
    have += take;
  }
  return body;
}

namespace {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_frame(int fd, const json::Value& value) {
  std::string body = json::write(value);
  // The length is the byte size of the serialised body, not its character count, so multi-byte
  // UTF-8 text counts each byte.
  std::string header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (auto r = write_all(fd, header); !r) return r;
  return write_all(fd, body);
}

}  // namespace vyr::corehost
