/*
 * Reads and writes Content-Length framed messages over a file descriptor. FrameReader::next reads
 * header lines with read_line, which takes bytes from an 8192-byte buffer that fill refills. It
 * then reads the body with read_exact. A body longer than kMaxFrameBody is instead streamed
 * through a FrameSkimmer by skip_body, so only its id text and whether it has a method are kept.
 * begin_ and end_ mark the unread part of the buffer and are shared by every reading method, so
 * one reader must read each header block and its body in order. write_frame sends the header and
 * body together with writev and loops until both are fully written.
 */
#include "core/app_server/framing.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/common/utf8.hpp"
#include "libs/common/ascii.hpp"

namespace vyr::core {

namespace {

// EPIPE becomes kind "broken pipe" and any other errno becomes "other"; the message is the
// strerror text followed by " (os error N)".
IoError system_error(int err) {
  std::string kind = err == EPIPE ? "broken pipe" : "other";
  return IoError{kind, std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"};
}

}  // namespace

// Accepts an optional single leading '+' followed only by ASCII digits; whitespace, a '-' or a
// lone "+" are refused.
std::expected<std::uint64_t, std::string> parse_content_length(std::string_view v) {
  if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::size_t i = 0;
  if (v[0] == '+') {
    i = 1;
    if (v.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Once the next step would pass UINT64_MAX, the value is frozen but scanning goes on, so a
    // later non-digit still reports "invalid digit" first. For "18446744073709551616": at the last
    // digit, value 1844674407370955161 is above (UINT64_MAX-6)/10 = 1844674407370955160, so
    // overflow is set. "18446744073709551615" just fits.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

// Only called when the buffer is empty; the new bytes replace it from offset 0. A read of 0 means
// end of input, and EINTR is retried.
std::expected<std::size_t, IoError> FrameReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n >= 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
    if (errno == EINTR) continue;
    return std::unexpected(system_error(errno));
  }
}

// The line keeps its '\n'. The result is false only when input ends before any byte is read; a
// last line with no '\n' still returns true with its partial text.
std::expected<bool, IoError> FrameReader::read_line(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      auto n = fill();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return any;
    }
    const char* start = buf_ + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    // take counts up to and including the newline, or the whole unread part when none is found, in
    // which case the loop refills and keeps appending.
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : end_ - begin_;
    line.append(start, take);
    begin_ += take;
    any = true;
    if (lf) return true;
  }
}

std::expected<void, IoError> FrameReader::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    if (begin_ < end_) {
      std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buf_ + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
      continue;
    }
    // When the buffer is empty and at least a buffer's worth remains, the read goes straight into
    // the caller's memory, skipping a copy.
    if (n >= sizeof buf_) {
      // Large remainders bypass the buffer.
      ssize_t got = ::read(fd_, out, n);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error(errno));
      }
      if (got == 0) return std::unexpected(IoError{"unexpected end of file", "failed to fill whole buffer"});
      out += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    auto filled = fill();
    if (!filled) return std::unexpected(filled.error());
    if (*filled == 0) return std::unexpected(IoError{"unexpected end of file", "failed to fill whole buffer"});
  }
  return {};
}

std::expected<std::optional<Frame>, IoError> FrameReader::next() {
  std::optional<std::uint64_t> length;
  std::string line;
  for (;;) {
    auto got = read_line(line);
    if (!got) return std::unexpected(got.error());
    // End of input before or inside a header block yields no frame rather than an error.
    if (!*got) return std::optional<Frame>{};
    if (!utf8::is_valid(line)) return std::unexpected(IoError{"invalid data", "stream did not contain valid UTF-8"});
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (utf8::is_blank(text)) break;
    auto colon = text.find(':');
    // Lines with no colon and headers other than Content-Length are ignored; if Content-Length is
    // repeated, the last one wins.
    if (colon == std::string_view::npos) continue;
    if (!ascii::iequals(utf8::trim(text.substr(0, colon)), "content-length")) continue;
    auto value = parse_content_length(utf8::trim(text.substr(colon + 1)));
    if (!value) return std::unexpected(IoError{"invalid data", value.error()});
    length = *value;
  }
  if (!length) return std::unexpected(IoError{"invalid data", "Content-Length is required"});
  if (*length == 0) return std::unexpected(IoError{"invalid data", "invalid frame length: 0"});
  if (*length > kMaxFrameBody) {
    // The body is still read (and dropped) so that the stream stays in step: a host answer that
    // outgrew the limit fails its own call instead of ending the connection.
    auto skipped = skip_body(*length);
    if (!skipped) return std::unexpected(skipped.error());
    return std::optional<Frame>{std::move(*skipped)};
  }
  // Here the length is at most kMaxFrameBody, so the size_t cast cannot truncate.
  std::string body(static_cast<std::size_t>(*length), '\0');
  auto filled = read_exact(body.data(), body.size());
  if (!filled) return std::unexpected(filled.error());
  return std::optional<Frame>{std::move(body)};
}

std::expected<OversizeFrame, IoError> FrameReader::skip_body(std::uint64_t length) {
  FrameSkimmer skimmer;
  std::uint64_t left = length;
  while (left > 0) {
    if (begin_ == end_) {
      auto n = fill();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(IoError{"unexpected end of file", "failed to fill whole buffer"});
    }
    // Each step feeds at most what is buffered, so the skipped body is never held beyond 8192
    // bytes. End of input before the declared length is reached is an error.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, end_ - begin_));
    skimmer.feed(std::string_view(buf_ + begin_, take));
    begin_ += take;
    left -= take;
  }
  return skimmer.result(length);
}

// State persists across calls, so a name or id split between two buffer pieces is still
// recognised.
void FrameSkimmer::feed(std::string_view piece) {
  constexpr std::size_t kMaxCapture = 256;
  for (char c : piece) {
    // The id value ends at the first ',' or '}' outside a string at depth 1. The captured text
    // keeps any surrounding whitespace: {"id": 7,...} gives " 7". Text grows to at most 257
    // characters, and only values of 256 or fewer are kept.
    if (capturing_ && depth_ == 1 && !in_string_ && (c == ',' || c == '}')) {
      if (!nested_id_ && id_text_.size() <= kMaxCapture) id_ = id_text_;
      capturing_ = false;
    } else if (capturing_ && id_text_.size() <= kMaxCapture) {
      id_text_ += c;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (reading_key_) {
          reading_key_ = false;
          if (key_ == "method") has_method_ = true;
        }
        continue;
      }
      // Key text is kept raw, including backslashes, and capped at 16 characters, so only an
      // unescaped "method" or "id" name matches.
      if (reading_key_ && key_.size() < 16) key_ += c;
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        // A string counts as a member name only at depth 1, right after '{' or ','.
        if (depth_ == 1 && key_next_) {
          key_next_ = false;
          reading_key_ = true;
          key_.clear();
        }
        break;
      case '{':
      case '[':
        // An object or array opened inside the id value marks it nested. The capture continues
        // until depth returns to 1, and the value is then not kept.
        if (capturing_ && depth_ == 1) nested_id_ = true;
        if (++depth_ == 1) key_next_ = true;
        break;
      case '}':
      case ']':
        --depth_;
        break;
      case ',':
        if (depth_ == 1) key_next_ = true;
        break;
      case ':':
        // Only the first kept "id" is captured. key_ is cleared at every ':' so that a later value
        // string cannot look like a name.
        if (depth_ == 1 && key_ == "id" && !id_) {
          capturing_ = true;
          nested_id_ = false;
          id_text_.clear();
        }
        key_.clear();
        break;
      default:
        break;
    }
  }
}

OversizeFrame FrameSkimmer::result(std::uint64_t length) const {
  return OversizeFrame{length, id_, has_method_};
}

std::expected<void, IoError> write_frame(int fd, std::string_view body) {
  char header[48];
  // 48 bytes fits the fixed text plus any 64-bit length.
  int header_len = std::snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.size());
  iovec parts[2] = {{header, static_cast<std::size_t>(header_len)},
                    {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    ssize_t n = ::writev(fd, parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    auto written = static_cast<std::size_t>(n);
    // After a short write, wholly written parts are skipped and the partial one is advanced. With
    // an empty body, its zero length is skipped at once and the loop ends.
    while (first < 2 && written >= parts[first].iov_len) {
      written -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
      parts[first].iov_len -= written;
    }
  }
  return {};
}

}  // namespace vyr::core
