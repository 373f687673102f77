// One gumbo parse whose nodes live in an arena: gumbo's own tree destruction recurses once per
// nesting level, so the arena is released in one step instead and deep documents cannot exhaust
// the stack. Inputs are first passed through `limit_nesting`.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::html {

// Nesting beyond which start tags are dropped before parsing (their text stays). Tree construction
// looks through the stack of open elements for many tags, which costs time in proportion to the
// depth; capping the depth keeps hostile input to bounded time. Real mail stays far below it.
inline constexpr std::size_t kMaxNesting = 512;

// A copy of `html` in which start tags nested deeper than `max_depth` (and their end tags) are
// removed, or absent when the input never gets that deep. The depth is over-estimated from the
// tags alone (end tags close, void and self-closing-prone elements do not open).
std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_depth = kMaxNesting);

// The nodes point into the parsed text: `html` must outlive the document.
class GumboDocument {
 public:
  explicit GumboDocument(std::string_view html);
  explicit GumboDocument(std::string&&) = delete;  // a temporary text would be gone before the nodes
  ~GumboDocument();
  GumboDocument(const GumboDocument&) = delete;
  GumboDocument& operator=(const GumboDocument&) = delete;

  const GumboNode* document() const { return output_ ? output_->document : nullptr; }
  const GumboNode* root() const { return output_ ? output_->root : nullptr; }

 private:
  struct Arena;
  std::unique_ptr<Arena> arena_;
  std::string limited_;  // the text gumbo parsed when limit_nesting changed the input
  GumboOutput* output_ = nullptr;
};

}  // namespace vyr::html
