#include "libs/mail-core/html/gumbo_document.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace vyr::html {

namespace {

// Arena chunks are kept between parses: fresh memory costs a page fault per page on first touch,
// which otherwise doubled the time of a parse. One pool serves every thread, so a parse on a
// thread that has not parsed before still finds warm memory, and the memory kept stays bounded
// however many threads parse.
constexpr std::size_t kArenaChunk = 256 * 1024;
constexpr std::size_t kKeptChunks = 128;  // 32 MiB at most
class ChunkPool {
 public:
  ~ChunkPool() {
    for (void* c : chunks_) std::free(c);
  }
  void* take() {
    {
      std::lock_guard lock(mutex_);
      if (!chunks_.empty()) {
        void* c = chunks_.back();
        chunks_.pop_back();
        return c;
      }
    }
    void* c = std::malloc(kArenaChunk);
    if (!c) std::abort();
    return c;
  }
  void give_back(std::vector<void*>& chunks) {
    std::lock_guard lock(mutex_);
    for (void* c : chunks) {
      if (chunks_.size() < kKeptChunks) {
        chunks_.push_back(c);
      } else {
        std::free(c);
      }
    }
    chunks.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<void*> chunks_;
};
ChunkPool& chunk_pool() {
  static ChunkPool* pool = new ChunkPool();  // never destroyed: parses may run during exit
  return *pool;
}

}  // namespace

struct GumboDocument::Arena {
  std::vector<void*> chunks;  // kArenaChunk bytes each, reusable
  std::vector<void*> large;   // single large blocks
  char* cur = nullptr;
  std::size_t left = 0;

  ~Arena() {
    for (void* b : large) std::free(b);
    chunk_pool().give_back(chunks);
  }

  void* allocate(std::size_t n) {
    n = (n + 15) & ~static_cast<std::size_t>(15);
    if (n == 0) n = 16;
    if (n > kArenaChunk / 4) {
      void* b = std::malloc(n);
      if (!b) std::abort();
      large.push_back(b);
      return b;
    }
    if (n > left) {
      void* b = chunk_pool().take();
      chunks.push_back(b);
      cur = static_cast<char*>(b);
      left = kArenaChunk;
    }
    void* r = cur;
    cur += n;
    left -= n;
    return r;
  }

  static void* alloc_fn(void* self, std::size_t n) { return static_cast<Arena*>(self)->allocate(n); }
  static void free_fn(void*, void*) {}
};

GumboDocument::GumboDocument(std::string_view html) : arena_(std::make_unique<Arena>()) {
  std::string_view input = html;
  if (auto limited = limit_nesting(html)) {
    limited_ = std::move(*limited);
    input = limited_;
  }
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::alloc_fn;
  options.deallocator = &Arena::free_fn;
  options.userdata = arena_.get();
  options.max_errors = 0;
  output_ = gumbo_parse_with_options(&options, input.data(), input.size());
}

// The arena owns every node; gumbo_destroy_output is never called.
GumboDocument::~GumboDocument() = default;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_void(std::string_view n) {
  static constexpr std::string_view kVoid[] = {"area",  "base",   "br",    "col",     "embed",
                                               "hr",    "img",    "input", "link",    "meta",
                                               "param", "source", "track", "wbr",     "keygen",
                                               "image", "frame",  "basefont", "bgsound"};
  for (std::string_view v : kVoid) {
    if (n == v) return true;
  }
  return false;
}

// Elements whose contents are text up to their own end tag.
bool is_raw_text(std::string_view n) {
  return n == "script" || n == "style" || n == "textarea" || n == "title" || n == "xmp" ||
         n == "iframe" || n == "noembed" || n == "noframes";
}

// Elements that a start tag of the same kind closes implicitly.
bool closes_same(std::string_view n) {
  return n == "p" || n == "li" || n == "dt" || n == "dd" || n == "tr" || n == "td" ||
         n == "th" || n == "option" || n == "optgroup" || n == "tbody" || n == "thead" ||
         n == "tfoot" || n == "rt" || n == "rp";
}

// End of a tag that starts at `i` ("<" or "</"): the position after its ">", honouring quoted
// attribute values; the input's end when the tag is never closed.
std::size_t tag_end(std::string_view s, std::size_t i) {
  std::size_t n = s.size();
  bool after_equals = false;
  while (i < n) {
    char c = s[i];
    if (c == '>') return i + 1;
    if (c == '=') {
      after_equals = true;
      ++i;
      continue;
    }
    if (after_equals && (c == '"' || c == '\'')) {
      std::size_t q = s.find(c, i + 1);
      if (q == std::string_view::npos) return n;
      i = q + 1;
      after_equals = false;
      continue;
    }
    if (!is_space(c)) after_equals = false;
    ++i;
  }
  return n;
}

std::string lower_name(std::string_view s, std::size_t& i) {
  std::string name;
  while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') {
    char c = s[i++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    name.push_back(c);
  }
  return name;
}

}  // namespace

std::optional<std::string> limit_nesting(std::string_view s, std::size_t max_depth) {
  std::size_t tags = 0;
  for (char c : s) {
    if (c == '<' && ++tags > max_depth) break;
  }
  if (tags <= max_depth) return std::nullopt;

  std::string out;  // sized at the first change: most inputs come back unchanged
  std::vector<std::string> open;
  std::unordered_map<std::string, std::size_t> dropped;
  bool changed = false;
  std::size_t copied = 0;  // s[copied, ...) not yet copied
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (true) {
    i = s.find('<', i);
    if (i == std::string_view::npos || i + 1 >= n) break;
    char c = s[i + 1];
    if (c == '!' || c == '?') {
      if (s.compare(i, 4, "<!--") == 0) {
        std::size_t e = s.find("-->", i + 4);
        i = e == std::string_view::npos ? n : e + 3;
      } else {
        std::size_t e = s.find('>', i);
        i = e == std::string_view::npos ? n : e + 1;
      }
      continue;
    }
    if (c == '/' && i + 2 < n && is_alpha(s[i + 2])) {
      std::size_t j = i + 2;
      std::string name = lower_name(s, j);
      std::size_t e = tag_end(s, j);
      auto it = dropped.empty() ? dropped.end() : dropped.find(name);
      if (it != dropped.end() && it->second > 0) {
        --it->second;
        if (!changed) out.reserve(s.size());
        out.append(s.substr(copied, i - copied));
        copied = e;
        changed = true;
      } else {
        for (std::size_t k = open.size(); k > 0; --k) {
          if (open[k - 1] == name) {
            open.resize(k - 1);
            break;
          }
        }
      }
      i = e;
      continue;
    }
    if (!is_alpha(c)) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string name = lower_name(s, j);
    std::size_t e = tag_end(s, j);
    if (name == "plaintext") break;  // everything after it is text
    if (is_void(name)) {
      i = e;
      continue;
    }
    if (closes_same(name) && !open.empty() &&
        (open.back() == name || ((name == "td" || name == "th") && (open.back() == "td" || open.back() == "th")) ||
         ((name == "dt" || name == "dd") && (open.back() == "dt" || open.back() == "dd")))) {
      open.pop_back();
    }
    if (open.size() >= max_depth) {
      if (!changed) out.reserve(s.size());
      out.append(s.substr(copied, i - copied));
      copied = e;
      changed = true;
      ++dropped[name];
      i = e;
      continue;
    }
    i = e;
    const bool raw_text = is_raw_text(name);
    open.push_back(std::move(name));
    if (raw_text) {
      const std::string& raw_name = open.back();
      // Skip the element's text up to its end tag, which closes it.
      std::size_t k = i;
      while (true) {
        k = s.find("</", k);
        if (k == std::string_view::npos) {
          i = n;
          break;
        }
        if (s.size() - k - 2 >= raw_name.size() &&
            std::equal(raw_name.begin(), raw_name.end(), s.begin() + static_cast<std::ptrdiff_t>(k + 2),
                       [](char a, char b) { return a == ((b >= 'A' && b <= 'Z') ? b + 32 : b); })) {
          i = k;
          break;
        }
        k += 2;
      }
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

}  // namespace vyr::html
