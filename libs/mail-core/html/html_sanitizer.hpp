// Allow-list HTML sanitizer over gumbo (HTML5 tree construction) with its own HTML5 serializer,
// and the reader's display pass around it (message CSS carried over, remote images switched off).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vyr::html {

// Returns the attribute's value to write (unchanged or replaced), or absent to drop it.
using AttributeFilter = std::function<std::optional<std::string>(
    std::string_view element, std::string_view attribute, std::string_view value)>;

struct SanitizerConfig {
  std::set<std::string> tags;                                   // allowed elements
  std::set<std::string> generic_attributes;                     // allowed on every allowed element
  std::map<std::string, std::set<std::string>> tag_attributes;  // per element
  std::set<std::string> url_schemes;                            // for href and src
  // An href without a scheme (relative, or "//host/...") is dropped: it would resolve against the
  // page that shows the mail, and a click would open that page's own addresses.
  bool absolute_links_only = false;
  std::string link_rel;                                         // set on every a element
  std::set<std::string> clean_content_tags;                     // removed with their contents
  bool strip_comments = true;
  AttributeFilter attribute_filter;                             // none when empty
};

// How img elements are treated while the sanitized tree is written.
enum class ImagePolicy {
  Keep,
  // The reader's default: an absolute http or https address, or one without a scheme that starts
  // with two slashes (which the page would load over the network), moves to data-remote-src.
  BlockNetwork,
  // Composed mail: every address that is not a "cid:" reference is blocked.
  BlockAllButCid,
};

struct CleanResult {
  std::string html;
  bool images_blocked = false;
};

// The base configuration (31 elements; links get rel "noreferrer noopener").
SanitizerConfig build_html_sanitizer();

// Sanitizes `html` with `config`. Never fails; any input gives some safe text.
CleanResult clean_html(const SanitizerConfig& config, std::string_view html,
                       ImagePolicy images = ImagePolicy::Keep);

struct SanitizedHtml {
  std::string html;
  bool remote_images_blocked = false;
};

// The reader's display form of a message's HTML body.
SanitizedHtml sanitize_html(std::string_view html, bool allow_remote);

class GumboDocument;
// The same display form from a document already parsed from that HTML (so one parse can also
// serve the body's text); `size_hint` is the HTML's length, used to size the output once.
SanitizedHtml sanitize_html(const GumboDocument& doc, std::size_t size_hint, bool allow_remote);

// The reader's attribute filter: style values go through the CSS declaration sanitizer (dropped
// when nothing survives); every other attribute is kept.
std::optional<std::string> sanitizer_attribute_filter(std::string_view element,
                                                      std::string_view attribute,
                                                      std::string_view value);

// The scheme of a URL attribute value as a browser reads it (lower-cased), absent for a value
// without one (a relative reference).
std::optional<std::string> url_scheme(std::string_view value);

}  // namespace vyr::html
