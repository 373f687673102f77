// Content-Length framing on the host's side of the core pipes.
//
// A frame is "Content-Length: N\r\n\r\n" and N bytes of compact JSON. The reader accepts bodies of
// up to 64 MiB, matches the header name without regard to ASCII case, ignores other header lines,
// and bounds every header line to 8 KiB so that a broken core cannot grow the host's memory before
// a frame is refused. Failure texts (callers prefix "read: "): "core closed", "stream did not
// contain valid UTF-8", "header line too long", "no length", "frame too large",
// "failed to fill whole buffer", "timed out", or the operating system's error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/common/json.hpp"

namespace vyr::corehost {

inline constexpr std::uint64_t kMaxFrameBody = 67108864;
inline constexpr std::size_t kMaxHeaderLine = 8192;
inline constexpr std::size_t kReadBuffer = 65536;

// The value of a Content-Length header: trimmed, an optional leading "+", decimal digits; nullopt
// when unreadable.
std::optional<std::uint64_t> parse_length_value(std::string_view value);

// Reads frames from one descriptor through a 64 KiB buffer (it does not own the descriptor).
class FrameReader {
 public:
  explicit FrameReader(int fd);
  // One body. With a deadline, waiting past it fails with "timed out".
  std::expected<std::string, std::string> read_frame(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::expected<std::size_t, std::string> fill(std::optional<std::chrono::steady_clock::time_point> deadline);
  // false: the stream ended before any byte of the line.
  std::expected<bool, std::string> read_line(std::string& line,
                                             std::optional<std::chrono::steady_clock::time_point> deadline);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Serialises `value` compactly and writes the header and then the whole body, retrying
// interrupted and partial writes; a write that accepts no bytes is a failure. Returns the
// operating system's error text on failure.
std::expected<void, std::string> write_frame(int fd, const json::Value& value);

}  // namespace vyr::corehost
