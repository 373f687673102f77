// 64-bit FNV-1a over bytes, and the "<prefix><16 lowercase hex digits>" identifiers built on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vyr {

class Fnv1a64 {
 public:
  Fnv1a64& feed(std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash_ ^= c;
      hash_ *= 0x100000001b3ULL;
    }
    return *this;
  }
  std::uint64_t value() const { return hash_; }
  // prefix followed by the hash as 16 zero-padded lowercase hexadecimal digits.
  std::string id(std::string_view prefix) const {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash_));
    return std::string(prefix) + buf;
  }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// An id over several fields with a NUL byte between them, so that no two different splits of the
// same bytes hash alike.
inline std::string fnv1a_fields_id(std::string_view prefix, std::initializer_list<std::string_view> fields) {
  Fnv1a64 h;
  bool first = true;
  for (auto f : fields) {
    if (!first) h.feed(std::string_view("\0", 1));
    first = false;
    h.feed(f);
  }
  return h.id(prefix);
}

}  // namespace vyr
