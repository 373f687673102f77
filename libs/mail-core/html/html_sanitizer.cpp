/*
 * Sanitizes mail HTML by parsing it into a GumboDocument and writing the tree back out under an
 * allowlist. Each SanitizerConfig is first compiled into tables indexed by gumbo tag numbers. The
 * two built-in configurations are compiled once into function statics, while clean_html compiles
 * its argument on every call. Writer walks the tree with an explicit stack: it writes allowed HTML
 * elements with filtered attributes, unwraps the others, drops clean-content tags with their
 * contents and applies the image policy. sanitize_html uses the reader configuration, also gathers
 * sanitized style sheets and the body's colours, and puts them in front as one style element.
 */
#include "libs/mail-core/html/html_sanitizer.hpp"

#include <gumbo.h>

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/mail-core/css/css_sanitizer.hpp"
#include "libs/mail-core/html/gumbo_document.hpp"
#include "libs/mail-core/html/html_serialize.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::html {
namespace {

// One slot for each gumbo tag number, from 0 through GUMBO_TAG_LAST.
constexpr std::size_t kTagCount = static_cast<std::size_t>(GUMBO_TAG_LAST) + 1;

// A configuration turned into tables indexed by gumbo's tag numbers.
struct CompiledConfig {
  std::array<bool, kTagCount> allowed{};
  std::array<bool, kTagCount> clean{};
  std::vector<std::string> generic;
  std::array<std::vector<std::string>, kTagCount> attributes;
  std::vector<std::string> schemes;
  std::string rel;
  bool strip_comments = true;
  bool absolute_links_only = false;
  AttributeFilter filter;
  // The filter is the reader's own: only style values change, so the others need no call or copy.
  bool style_filter = false;

  // Names that gumbo does not recognise are skipped, so such a tag can never be allowed, cleaned
  // or given attributes.
  explicit CompiledConfig(const SanitizerConfig& c)
      : generic(c.generic_attributes.begin(), c.generic_attributes.end()),
        schemes(c.url_schemes.begin(), c.url_schemes.end()),
        rel(c.link_rel),
        strip_comments(c.strip_comments),
        absolute_links_only(c.absolute_links_only),
        filter(c.attribute_filter) {
    using FilterFn = std::optional<std::string> (*)(std::string_view, std::string_view, std::string_view);
    // target yields a pointer only when the function holds exactly this plain function-pointer
    // type. A lambda that calls sanitizer_attribute_filter gives null, so it takes the general
    // filter path.
    const FilterFn* fn = filter.target<FilterFn>();
    style_filter = fn && *fn == &sanitizer_attribute_filter;
    for (const auto& t : c.tags) {
      GumboTag tag = gumbo_tag_enum(t.c_str());
      if (tag != GUMBO_TAG_UNKNOWN) allowed[tag] = true;
    }
    for (const auto& t : c.clean_content_tags) {
      GumboTag tag = gumbo_tag_enum(t.c_str());
      if (tag != GUMBO_TAG_UNKNOWN) clean[tag] = true;
    }
    for (const auto& [t, names] : c.tag_attributes) {
      GumboTag tag = gumbo_tag_enum(t.c_str());
      if (tag != GUMBO_TAG_UNKNOWN) attributes[tag].assign(names.begin(), names.end());
    }
  }

  bool attribute_allowed(GumboTag tag, std::string_view name) const {
    for (const auto& g : generic) {
      if (g == name) return true;
    }
    for (const auto& a : attributes[tag]) {
      if (a == name) return true;
    }
    return false;
  }

  // Uses exact comparison. url_scheme lower-cases what it returns, so only lower-case entries in
  // the configuration can match.
  bool scheme_allowed(std::string_view scheme) const {
    for (const auto& s : schemes) {
      if (s == scheme) return true;
    }
    return false;
  }
};

bool is_void_tag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED: case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND: case GUMBO_TAG_FRAME:
      return true;
    default:
      return false;
  }
}

// The cast to unsigned keeps bytes from 0x80 up, such as UTF-8 lead bytes, out of the trimmed set.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The characters of a value as a URL parser sees them: C0 controls and spaces trimmed at both
// ends, tabs and line breaks skipped everywhere. Walks the value in place.
class UrlChars {
 public:
  // A leading space and tab are trimmed here, and a line feed inside "java" + LF + "script:" is
  // later skipped by next(), which then yields "javascript:".
  explicit UrlChars(std::string_view v) {
    std::size_t b = 0;
    std::size_t e = v.size();
    while (b < e && is_c0_or_space(v[b])) ++b;
    while (e > b && is_c0_or_space(v[e - 1])) --e;
    v_ = v.substr(b, e - b);
  }
  // The next character, or '\0' with `done()` true past the end.
  char next() {
    while (i_ < v_.size()) {
      char c = v_[i_++];
      if (c != '\t' && c != '\n' && c != '\r') return c;
    }
    // A NUL byte inside the value comes back as '\0' with done() still false, so callers must test
    // done() rather than the character.
    done_ = true;
    return '\0';
  }
  bool done() const { return done_; }

 private:
  std::string_view v_;
  std::size_t i_ = 0;
  bool done_ = false;
};

// True for an image address that a page would fetch over the network: an absolute http or https
// URL, or a scheme-relative one ("//host/a.png"; browsers read "\" as "/" here).
bool is_network_image(std::string_view src) {
  // When a scheme is present only http and https count, so "cid:x" and "mailto:x" are never
  // treated as network images here.
  if (auto scheme = url_scheme(src)) return *scheme == "http" || *scheme == "https";
  UrlChars p(src);
  char a = p.next();
  char b = p.next();
  // done() is checked after the second read: for "/" the second next() runs out, so the result is
  // false.
  return !p.done() && (a == '/' || a == '\\') && (b == '/' || b == '\\');
}

// Tests the raw, untrimmed value without regard to case, so "CID:a" matches but " cid:a" does not.
bool starts_with_cid(std::string_view v) {
  return v.size() >= 4 && mailtext::iequals_ascii(v.substr(0, 4), "cid:");
}

// Walks depth-first with an explicit stack. Children are pushed last-first so that text is
// appended in document order at any nesting depth.
void append_text_content(const GumboNode* node, std::string& out) {
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out.append(n->v.text.text);
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboVector& ch = n->v.element.children;
      for (unsigned i = ch.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(ch.data[i - 1]));
    }
  }
}

const char* attribute_value(const GumboNode* element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element->v.element.attributes, name);
  return a ? a->value : nullptr;
}

class Writer {
 public:
  Writer(const CompiledConfig& config, ImagePolicy images, std::string* style_css)
      : c_(config), images_(images), style_css_(style_css) {}

  CleanResult run(const GumboNode* document, std::size_t size_hint) {
    CleanResult r;
    // Mail's HTML mostly grows a little when written out (blocked image addresses are kept in
    // a second attribute, quotes are added): room for half as much again saves a copy.
    out_.reserve(size_hint + size_hint / 2);
    if (document) walk(document);
    r.html = std::move(out_);
    r.images_blocked = blocked_;
    return r;
  }

 private:
  struct Item {
    const GumboNode* node;
    const char* close;  // when set, write this end tag instead of visiting a node
  };

  void push_children(const GumboNode* n) {
    const GumboVector& ch =
        n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    for (unsigned i = ch.length; i > 0; --i) stack_.push_back({static_cast<const GumboNode*>(ch.data[i - 1]), nullptr});
  }

  // Iterative, so a deep tree grows stack_ on the heap instead of adding call-stack frames.
  void walk(const GumboNode* root) {
    stack_.push_back({root, nullptr});
    while (!stack_.empty()) {
      Item it = stack_.back();
      stack_.pop_back();
      if (it.close) {
        out_ += "</";
        out_ += it.close;
        out_ += '>';
        continue;
      }
      const GumboNode* n = it.node;
      switch (n->type) {
        case GUMBO_NODE_DOCUMENT:
          push_children(n);
          break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
          append_escaped_text(out_, n->v.text.text);
          break;
        case GUMBO_NODE_WHITESPACE:
          out_ += n->v.text.text;
          break;
        case GUMBO_NODE_COMMENT:
          break;  // comments never reach the output
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          element(n);
          break;
        default:
          break;
      }
    }
  }

  // Has three outcomes. A clean-content tag vanishes with its whole subtree, after its text is
  // collected if it is a style and style_css_ is set. An unknown, non-HTML-namespace or disallowed
  // element is unwrapped, so <blink>hi</blink> becomes hi. Any other element is written with its
  // attributes.
  void element(const GumboNode* n) {
    const GumboElement& el = n->v.element;
    GumboTag tag = el.tag;
    if (tag != GUMBO_TAG_UNKNOWN && c_.clean[tag]) {
      if (tag == GUMBO_TAG_STYLE && style_css_) collect_style(n);
      return;
    }
    if (tag == GUMBO_TAG_UNKNOWN || el.tag_namespace != GUMBO_NAMESPACE_HTML || !c_.allowed[tag]) {
      push_children(n);  // unwrapped: the contents stay
      return;
    }
    const char* name = gumbo_normalized_tagname(tag);
    out_ += '<';
    out_ += name;
    attributes(n, tag, name);
    out_ += '>';
    // Void elements get no end tag, and any children they have are not visited.
    if (is_void_tag(tag)) return;
    if (tag == GUMBO_TAG_PRE && el.children.length > 0) {
      // A line feed right after <pre> is dropped by the parser: keep a leading one by doubling it.
      const GumboNode* first = static_cast<const GumboNode*>(el.children.data[0]);
      if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
          first->v.text.text[0] == '\n') {
        out_ += '\n';
      }
    }
    // Pushed before the children, so the end tag pops and is written after everything they
    // produce.
    stack_.push_back({nullptr, name});
    push_children(n);
  }

  void write_attribute(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    append_escaped_attribute(out_, value);
    out_ += '"';
  }

  // Each attribute passes these checks in order: rel on links is dropped when a replacement rel is
  // set; then the allowlist; then the scheme check for href and src; then the filter; then the
  // image policy. Under the reader configuration, href="javascript:x" fails the scheme list and
  // href="/inbox" fails absolute_links_only; the base configuration keeps the latter.
  void attributes(const GumboNode* n, GumboTag tag, const char* element_name) {
    const GumboVector& attrs = n->v.element.attributes;
    const bool is_link = tag == GUMBO_TAG_A && !c_.rel.empty();
    const bool image_step = tag == GUMBO_TAG_IMG && images_ != ImagePolicy::Keep;
    bool has_src = false;
    std::string blocked_src;
    bool src_blocked = false;
    for (unsigned i = 0; i < attrs.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
      std::string_view name = a->name;
      if (is_link && name == "rel") continue;
      if (!c_.attribute_allowed(tag, name)) continue;
      std::string_view value = a->value;
      if (name == "href" || name == "src") {
        auto scheme = url_scheme(value);
        if (scheme && !c_.scheme_allowed(*scheme)) continue;
        if (!scheme && name == "href" && c_.absolute_links_only) continue;
      }
      // Owns the filter's result so that value can keep viewing it until the attribute is written.
      std::optional<std::string> filtered;
      // Under the reader's filter only style values change, and each distinct one is sanitized
      // once through the memo. An empty result drops the attribute, just as a nullopt from the
      // filter would.
      if (c_.style_filter) {
        if (name == "style") {
          value = sanitized_style(value);
          if (value.empty()) continue;
        }
      } else if (c_.filter) {
        filtered = c_.filter(element_name, name, value);
        if (!filtered) continue;
        value = *filtered;
      }
      if (image_step && name == "src") {
        has_src = true;
        // BlockNetwork blocks only network addresses such as "//host/a.png". BlockAllButCid blocks
        // every src that does not start with "cid:".
        bool block = images_ == ImagePolicy::BlockNetwork ? is_network_image(value) : !starts_with_cid(value);
        if (block) {
          src_blocked = true;
          blocked_src.assign(value);
          // Composed mail keeps the blank that stood before src, as its stored form always had.
          if (images_ == ImagePolicy::BlockAllButCid) out_ += ' ';
          continue;
        }
      }
      write_attribute(name, value);
    }
    if (is_link) write_attribute("rel", c_.rel);
    if (src_blocked) {
      write_attribute("data-remote-blocked", "1");
      write_attribute("data-remote-src", blocked_src);
      blocked_ = true;
    } else if (image_step && images_ == ImagePolicy::BlockAllButCid && !has_src) {
      write_attribute("data-remote-blocked", "1");
    }
  }

  // Mail repeats the same inline style on element after element: each distinct value is
  // sanitized once per document. The keys point into the document's attribute values.
  std::string_view sanitized_style(std::string_view value) {
    // The key is a view into the document's attribute storage, which outlives the Writer in both
    // callers.
    auto [it, fresh] = style_memo_.try_emplace(value);
    if (fresh) it->second = css::sanitize_css_declarations(value);
    return it->second;
  }

  // The style element's text is sanitized as a whole stylesheet. A non-blank media attribute wraps
  // the rules in @media with the checked prelude; if the prelude fails that check, all of this
  // element's rules are dropped. A blank media attribute counts as none.
  void collect_style(const GumboNode* n) {
    std::string text;
    append_text_content(n, text);
    std::string rules = css::sanitize_stylesheet(text);
    const char* media = attribute_value(n, "media");
    if (media && !mailtext::trim_white_space(media).empty()) {
      auto prelude = css::check_css_prelude(media);
      if (!prelude) return;
      *style_css_ += "@media ";
      *style_css_ += *prelude;
      *style_css_ += '{';
      *style_css_ += rules;
      *style_css_ += '}';
      return;
    }
    *style_css_ += rules;
  }

  const CompiledConfig& c_;
  ImagePolicy images_;
  std::string* style_css_;
  std::string out_;
  std::vector<Item> stack_;
  std::unordered_map<std::string_view, std::string> style_memo_;
  bool blocked_ = false;
};

// Builds on the base configuration. Each tag_attributes assignment replaces that tag's list, and
// the base has lists only for a and img, so none of its entries are lost. The filter is set as the
// plain function so that CompiledConfig takes the style-only path.
SanitizerConfig reader_config() {
  SanitizerConfig c = build_html_sanitizer();
  for (const char* a : {"class", "id", "style", "align", "dir"}) c.generic_attributes.insert(a);
  for (const char* t : {"center", "caption", "col", "colgroup", "tfoot", "small", "sup", "sub", "s", "del"})
    c.tags.insert(t);
  c.tag_attributes["table"] = {"width", "height", "bgcolor", "border", "cellpadding", "cellspacing", "role"};
  c.tag_attributes["tr"] = {"bgcolor", "valign"};
  c.tag_attributes["td"] = {"width", "height", "bgcolor", "valign", "colspan", "rowspan"};
  c.tag_attributes["th"] = {"width", "height", "bgcolor", "valign", "colspan", "rowspan", "scope"};
  c.tag_attributes["col"] = {"span", "width"};
  c.tag_attributes["font"] = {"face", "color", "size"};
  c.absolute_links_only = true;
  c.attribute_filter = &sanitizer_attribute_filter;
  return c;
}

// Function statics: each built-in configuration is compiled once, and C++ makes that
// initialisation thread-safe.
const CompiledConfig& compiled_base() {
  static const CompiledConfig c(build_html_sanitizer());
  return c;
}
const CompiledConfig& compiled_reader() {
  static const CompiledConfig c(reader_config());
  return c;
}

// doc is declared first so it outlives w, whose memo keys point into it. The input size serves as
// the output capacity hint.
CleanResult clean_with(const CompiledConfig& config, std::string_view html, ImagePolicy images) {
  GumboDocument doc(html);
  Writer w(config, images, nullptr);
  return w.run(doc.document(), html.size());
}

}  // namespace

// Reads a letter, then letters, digits, '+', '-' or '.', then ':', all through UrlChars, and
// lower-cases the result. "Mailto:a" gives "mailto". "/a:b" gives nothing because it does not
// start with a letter, "ab" because it has no colon, and "a b:x" because the blank stops the loop
// before the colon.
std::optional<std::string> url_scheme(std::string_view value) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  UrlChars p(value);
  char c = p.next();
  if (p.done() || !alpha(c)) return std::nullopt;
  std::string scheme;
  do {
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    c = p.next();
  } while (!p.done() && (alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  if (p.done() || c != ':') return std::nullopt;
  return scheme;
}

SanitizerConfig build_html_sanitizer() {
  SanitizerConfig c;
  c.tags = {"p",  "br", "div", "span",   "a",    "img",        "table", "tr",   "td",   "th", "thead",
            "tbody", "h1", "h2", "h3",   "h4",   "h5",         "h6",    "strong", "b",  "em", "i",
            "u",  "ul", "ol", "li",     "blockquote", "pre", "code", "hr",   "font"};
  c.generic_attributes = {"lang", "title"};
  c.tag_attributes["a"] = {"href", "title"};
  c.tag_attributes["img"] = {"src", "alt", "title", "width", "height"};
  c.url_schemes = {"http", "https", "mailto", "cid"};
  c.link_rel = "noreferrer noopener";
  c.clean_content_tags = {"script", "style"};
  c.strip_comments = true;
  return c;
}

CleanResult clean_html(const SanitizerConfig& config, std::string_view html, ImagePolicy images) {
  CompiledConfig compiled(config);
  return clean_with(compiled, html, images);
}

// Non-style attributes pass unchanged. A style whose sanitized text is empty drops the attribute.
std::optional<std::string> sanitizer_attribute_filter(std::string_view, std::string_view attribute,
                                                      std::string_view value) {
  if (attribute != "style") return std::string(value);
  std::string css = css::sanitize_css_declarations(value);
  if (css.empty()) return std::nullopt;
  return css;
}

SanitizedHtml sanitize_html(std::string_view html, bool allow_remote) {
  GumboDocument doc(html);
  return sanitize_html(doc, html.size(), allow_remote);
}

// allow_remote selects Keep or BlockNetwork for images, and the Writer gathers the sanitized style
// sheets into css.
SanitizedHtml sanitize_html(const GumboDocument& doc, std::size_t size_hint, bool allow_remote) {
  std::string css;
  Writer w(compiled_reader(), allow_remote ? ImagePolicy::Keep : ImagePolicy::BlockNetwork, &css);
  CleanResult r = w.run(doc.document(), size_hint);

  // The body element's colour and style become a rule for the body of the display frame.
  if (const GumboNode* root = doc.root()) {
    // Searches only the root element's direct children; the break below stops at the first body.
    const GumboVector& ch = root->v.element.children;
    for (unsigned i = 0; i < ch.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(ch.data[i]);
      if (node->type != GUMBO_NODE_ELEMENT || node->v.element.tag != GUMBO_TAG_BODY) continue;
      std::string body_css;
      if (const char* bg = attribute_value(node, "bgcolor")) {
        // A bgcolor that fails the value check adds nothing. The style declarations are appended
        // after it, so a background-color inside style comes later in the same rule.
        if (auto v = css::check_css_value(bg, 0)) {
          body_css += "background-color:";
          body_css += *v;
          body_css += ';';
        }
      }
      if (const char* style = attribute_value(node, "style")) body_css += css::sanitize_css_declarations(style);
      if (!body_css.empty()) {
        css += "\nhtml body{";
        css += body_css;
        css += '}';
      }
      break;
    }
  }

  SanitizedHtml out;
  out.remote_images_blocked = r.images_blocked;
  if (css.empty()) {
    out.html = std::move(r.html);
  } else {
    // Put in front of the written HTML, in its own buffer when that has room.
    std::string head;
    // 15 is the length of "<style>" plus "</style>" (7 + 8).
    head.reserve(css.size() + 15);
    head += "<style>";
    head += css;
    head += "</style>";
    out.html = std::move(r.html);
    out.html.insert(0, head);
  }
  return out;
}

namespace detail {
// Uses the base configuration with no style collection, so style elements are dropped rather than
// gathered.
CleanResult clean_base(std::string_view html, ImagePolicy images) {
  return clean_with(compiled_base(), html, images);
}
}  // namespace detail

}  // namespace vyr::html
