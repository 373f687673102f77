// Thin RAII and header access over GMime shared by the message parser and the reply routines.
// Every header lookup takes the last occurrence of a name; values come back unfolded, decoded and
// as valid UTF-8.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::mime {

// Reference to a GObject, released on destruction.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  GRef(GRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      if (p_) g_object_unref(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Parses raw bytes into a message. Absent when the bytes hold nothing but white space (there is no
// header and no body to read) or when GMime constructs no message from them.
std::optional<GRef<GMimeMessage>> parse_gmime_message(std::string_view raw);

// The last header of that name (case-insensitive) on `object`, unfolded (line breaks of folding
// removed) and trimmed; absent without such a header.
std::optional<std::string> last_header(GMimeObject* object, const char* name);

struct Mailbox {
  std::string name;  // display name, decoded; may be empty
  std::string addr;  // address as written; may be empty
};

// Every mailbox of an address header in order, members of groups in their place.
std::vector<Mailbox> parse_address_list(std::string_view raw_value);

// The value with every run of RFC 2047 encoded words in one charset, separated only by blanks or
// tabs, put together as one encoded word holding all their bytes; anything else is left as it is.
std::string join_encoded_words(std::string_view value);

// Decodes encoded words of an unstructured header value.
std::string decode_text(std::string_view raw_value);

// The message identifiers of a Message-ID / References value: the text inside each pair of angle
// brackets (trimmed); a value without brackets gives its blank-separated words.
std::vector<std::string> parse_message_ids(std::string_view raw_value);

// Decoded bytes of a leaf part (transfer encoding undone).
std::string decoded_content(GMimePart* part);

// Converts text in `charset` to UTF-8; unknown charsets and invalid bytes give U+FFFD.
std::string to_utf8(std::string&& bytes, std::string_view charset);

// Serialised bytes of a message (for an attached message/rfc822 part).
std::string message_bytes(GMimeMessage* message);

}  // namespace vyr::mime
