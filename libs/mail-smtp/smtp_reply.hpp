// SMTP server replies (RFC 5321 section 4.2): one or more lines "ddd-text", ended by "ddd text" or
// "ddd". The reader collects lines until the reply is complete and refuses malformed or oversized
// input, so a hostile server can neither grow memory without bound nor smuggle a second reply in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::smtp {

inline constexpr std::size_t kReplyLineLimit = 4096;
inline constexpr std::size_t kReplyLineCount = 256;

struct Reply {
  int code = 0;                    // 200..599
  std::vector<std::string> lines;  // the texts after the code and separator, in order

  bool positive() const { return code >= 200 && code < 400; }
  bool transient() const { return code >= 400 && code < 500; }
  bool permanent() const { return code >= 500; }
  // The texts joined with a blank (the cause text of a failure).
  std::string text() const;
};

// Feeds one line at a time (without its line end). Result: a finished reply, an error text, or
// nothing while more lines are needed.
class ReplyReader {
 public:
  struct Step {
    std::optional<Reply> reply;
    std::optional<std::string> error;
  };
  Step feed_line(std::string_view line);
  void reset() { partial_ = {}; started_ = false; }

 private:
  Reply partial_;
  bool started_ = false;
};

// Parses a complete reply held in `text` (CRLF or LF line ends); leftover bytes are an error.
// Used by tests and the fuzz target.
std::optional<Reply> parse_reply(std::string_view text, std::string* error = nullptr);

// The EHLO reply's extensions: keyword (upper-cased) and parameters.
struct Extensions {
  std::vector<std::pair<std::string, std::string>> items;
  bool has(std::string_view keyword) const;
  // AUTH mechanisms offered (upper-cased), from "AUTH a b" and the older "AUTH=a b".
  bool has_auth(std::string_view mechanism) const;
  // The largest message the server accepts, from "SIZE <n>": absent when SIZE is not offered, has
  // no number, or gives 0 (no fixed limit).
  std::optional<std::uint64_t> size_limit() const;
};
Extensions parse_ehlo(const Reply& reply);

}  // namespace vyr::smtp
