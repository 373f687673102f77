/*
 * Blocks non-cid images in composed mail by running the base sanitizer with the cid-only policy,
 * and offers a text-level helper that cuts the first quoted src attribute out of a tag.
 */
#include "libs/mail-core/html/remote_images.hpp"

#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::html {

namespace detail {
CleanResult clean_base(std::string_view html, ImagePolicy images);
}

std::string block_remote_images(std::string_view html) {
  // Only the HTML is returned; the images_blocked flag is dropped.
  return detail::clean_base(html, ImagePolicy::BlockAllButCid).html;
}

std::optional<std::pair<std::size_t, std::size_t>> find_src_attribute(std::string_view tag, char quote) {
  const char pattern[] = {'s', 'r', 'c', '=', quote, '\0'};
  // For `<img src="a.png">` the match starts at 5 and the quote closes at 15, giving the range 5
  // to 16.
  std::size_t start = mailtext::ifind_ascii(tag, std::string_view(pattern, 5));
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t close = tag.find(quote, start + 5);
  if (close == std::string_view::npos) return std::nullopt;
  return std::make_pair(start, close + 1);
}

std::string strip_src_attribute(std::string_view tag) {
  auto range = find_src_attribute(tag, '"');
  if (!range) range = find_src_attribute(tag, '\'');
  if (!range) return std::string(tag);
  std::string out(tag.substr(0, range->first));
  out.append(tag.substr(range->second));
  return out;
}

}  // namespace vyr::html
