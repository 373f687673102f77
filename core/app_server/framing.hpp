// Content-Length framing on the core's standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::core {

inline constexpr std::uint64_t kMaxFrameBody = 16777216;

// An input or output failure: kind ("invalid data", "unexpected end of file", "broken pipe",
// "other", ...) and message.
struct IoError {
  std::string kind;
  std::string message;
};

// Reads frames from a file descriptor through an 8192-byte buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // A body; nothing at end of input between frames (or inside a header block); or the failure.
  std::expected<std::optional<std::string>, IoError> next();

 private:
  // Refills the buffer; 0 at end of input.
  std::expected<std::size_t, IoError> fill();
  std::expected<bool, IoError> read_line(std::string& line);  // false: no bytes at all
  std::expected<void, IoError> read_exact(char* out, std::size_t n);

  int fd_;
  char buf_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// "Content-Length: N\r\n\r\n" then the body, written whole; retried on EINTR and short writes.
std::expected<void, IoError> write_frame(int fd, std::string_view body);

// The unsigned parse of a Content-Length value, with the fixed failure texts.
std::expected<std::uint64_t, std::string> parse_content_length(std::string_view value);

}  // namespace vyr::core
