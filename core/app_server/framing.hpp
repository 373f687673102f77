// Content-Length framing on the core's standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyr::core {

inline constexpr std::uint64_t kMaxFrameBody = 16777216;

// An input or output failure: kind ("invalid data", "unexpected end of file", "broken pipe",
// "other", ...) and message.
struct IoError {
  std::string kind;
  std::string message;
};

// A frame whose declared length is above the limit. Its body was read past in small pieces, never
// held; what it said of itself is kept so that the serving loop can answer for it.
struct OversizeFrame {
  std::uint64_t length = 0;
  std::optional<std::string> id_text;  // JSON text of the top-level "id" member (short scalars only)
  bool has_method = false;             // a top-level "method" member: a request or notification
};

// Whole frame bodies, or an oversize frame that was skipped.
using Frame = std::variant<std::string, OversizeFrame>;

// Picks the top-level "id" and "method" members out of a JSON object text fed in pieces, without
// holding the text.
class FrameSkimmer {
 public:
  void feed(std::string_view piece);
  OversizeFrame result(std::uint64_t length) const;

 private:
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false;
  bool key_next_ = false;      // at depth 1, the next string is a member name
  bool reading_key_ = false;
  bool capturing_ = false;     // inside the value of the top-level "id"
  bool nested_id_ = false;     // that value is an object or array
  std::string key_;
  std::string id_text_;
  std::optional<std::string> id_;
  bool has_method_ = false;
};

// Reads frames from a file descriptor through an 8192-byte buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // A frame; nothing at end of input between frames (or inside a header block); or the failure.
  // A declared length of 0 is a failure; one above the limit gives an `OversizeFrame`.
  std::expected<std::optional<Frame>, IoError> next();

 private:
  // Refills the buffer; 0 at end of input.
  std::expected<std::size_t, IoError> fill();
  std::expected<bool, IoError> read_line(std::string& line);  // false: no bytes at all
  std::expected<void, IoError> read_exact(char* out, std::size_t n);
  std::expected<OversizeFrame, IoError> skip_body(std::uint64_t length);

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
