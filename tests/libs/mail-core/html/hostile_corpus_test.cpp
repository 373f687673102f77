// Every entry of the hostile corpus, sanitized for the reader (remote images blocked) and for
// composed mail, is parsed again as a browser would and checked: only allowed elements and
// attributes, no script-capable URL, nothing that loads from the network, no CSS that can fetch.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <set>
#include <string>

#include "hostile_corpus.hpp"
#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/html/remote_images.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::html {
namespace {

// Besides these, the check accepts the wrappers html, head and body and, in reader output only,
// style. The same list applies to reader and composed output.
const std::set<std::string> kReaderTags = {
    "p",  "br", "div", "span", "a",  "img", "table", "tr", "td", "th", "thead", "tbody", "h1", "h2",
    "h3", "h4", "h5",  "h6",   "strong", "b", "em", "i", "u", "ul", "ol", "li", "blockquote", "pre",
    "code", "hr", "font", "center", "caption", "col", "colgroup", "tfoot", "small", "sup", "sub", "s", "del"};

// Builds the attribute set for one tag. lang and title are allowed everywhere. class, id, style,
// align and dir are allowed only in reader output. Link and image attributes depend on the tag,
// and table and font attributes are allowed in reader output only. For example, a td in composed
// mail allows just lang and title.
std::set<std::string> allowed_attributes(const std::string& tag, bool reader) {
  std::set<std::string> a = {"lang", "title"};
  if (reader) a.insert({"class", "id", "style", "align", "dir"});
  if (tag == "a") a.insert({"href", "rel"});
  if (tag == "img") a.insert({"src", "alt", "width", "height", "data-remote-blocked", "data-remote-src"});
  if (reader) {
    if (tag == "table") a.insert({"width", "height", "bgcolor", "border", "cellpadding", "cellspacing", "role"});
    if (tag == "tr") a.insert({"bgcolor", "valign"});
    if (tag == "td" || tag == "th") a.insert({"width", "height", "bgcolor", "valign", "colspan", "rowspan", "scope"});
    if (tag == "col") a.insert({"span", "width"});
    if (tag == "font") a.insert({"face", "color", "size"});
  }
  return a;
}

// The CSS with the contents of closed quoted strings removed (a string is only text).
std::string without_strings(std::string_view css) {
  // Escape pairs are copied whole, so an escaped quote never opens a string. A closed string keeps
  // only its two quote marks, e.g. a{content:"url(x)"} becomes a{content:""}, so text inside
  // strings is not flagged. A string cut off by a newline or by the end makes the whole input come
  // back unchanged, so everything after it is still searched.
  std::string out;
  for (std::size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    if (c == '\\' && i + 1 < css.size()) {
      out += css.substr(i, 2);
      ++i;
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < css.size() && css[j] != c && css[j] != '\n') j += css[j] == '\\' ? 2 : 1;
      if (j >= css.size() || css[j] != c) return std::string(css);  // unclosed: keep all of it
      out += c;
      out += c;
      i = j;
    } else {
      out += c;
    }
  }
  return out;
}

// CSS that could fetch or run anything.
std::string css_fault(std::string_view raw) {
  // Returns the first listed token that mailtext::ifind_ascii finds outside strings, or an empty
  // string if there is none.
  std::string css = without_strings(raw);
  for (const char* bad : {"url(", "expression", "image-set", "@import", "@font-face", "var(", "</style", "behavior"}) {
    if (mailtext::ifind_ascii(css, bad) != std::string_view::npos) return bad;
  }
  return {};
}

// Returns the first fault found in the browser's view of `html`, or the empty text.
std::string check_output(const std::string& html, bool reader) {
  // Walks the parsed tree depth first with an explicit stack. Children are pushed in reverse so
  // they pop in document order, and the walk stops at the first fault. A style element is judged
  // only by its text, and its children are never pushed.
  GumboOutput* out = gumbo_parse(html.c_str());
  std::string fault;
  std::vector<const GumboNode*> stack{out->document};
  while (!stack.empty() && fault.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) children = &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = n->v.element;
      std::string tag = el.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(el.tag);
      children = &el.children;
      bool wrapper = tag == "html" || tag == "head" || tag == "body";
      // Any element outside the HTML namespace, such as svg or math content, fails.
      if (el.tag_namespace != GUMBO_NAMESPACE_HTML) return "foreign element " + tag;
      if (tag == "style") {
        if (!reader) return "style element in composed mail";
        std::string text;
        for (unsigned i = 0; i < el.children.length; ++i) {
          auto* c = static_cast<const GumboNode*>(el.children.data[i]);
          if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE) text += c->v.text.text;
        }
        if (auto f = css_fault(text); !f.empty()) return "style element holds " + f;
        continue;
      }
      if (!wrapper && !kReaderTags.count(tag)) return "element " + tag;
      auto allowed = allowed_attributes(tag, reader);
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        std::string name = a->name;
        std::string value = a->value;
        // Wrapper elements may appear but may carry no attribute at all.
        if (wrapper || !allowed.count(name)) return "attribute " + name + " on " + tag;
        if (name == "href") {
          // A link with a scheme must use http, https, mailto or cid. A link without a scheme is
          // accepted only in composed mail.
          auto scheme = url_scheme(value);
          if (scheme && *scheme != "http" && *scheme != "https" && *scheme != "mailto" && *scheme != "cid")
            return "href scheme " + *scheme;
          // The reader's frame would resolve it against the application's own pages.
          if (!scheme && reader) return "relative href " + value;
        }
        if (name == "src") {
          // Reader images may keep only cid or schemeless addresses, and a double slash or double
          // backslash anywhere in the value fails too.
          if (reader) {
            auto scheme = url_scheme(value);
            if (scheme && *scheme != "cid") return "img src scheme " + *scheme;
            if (value.find("//") != std::string::npos || value.find("\\\\") != std::string::npos) return "img src " + value;
          } else if (value.rfind("cid:", 0) != 0) {
            return "composed img src " + value;
          }
        }
        if (name == "style") {
          if (auto f = css_fault(value); !f.empty()) return "style attribute holds " + f;
        }
      }
    }
    if (children) {
      for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return fault;
}

class HostileCorpus : public ::testing::Test {
 protected:
  std::vector<vyr::testing::HostileEntry> corpus =
      vyr::testing::load_hostile_corpus(std::string(VYR_SOURCE_DIR) + "/tests/libs/mail-core/html/fixtures/hostile.html.txt", "127.0.0.1:9");
};

TEST_F(HostileCorpus, ReaderOutputIsInert) {
  // load_hostile_corpus returns an empty list when the file cannot be read, so this guard makes a
  // missing or cut fixture fail instead of passing with nothing checked.
  ASSERT_GE(corpus.size(), 40u);
  for (const auto& e : corpus) {
    auto r = sanitize_html(e.html, false);
    EXPECT_EQ(check_output(r.html, true), "") << e.name << "\n" << r.html;
    // __pwned is the marker that the probe's script check reads, so it must not survive even as
    // text.
    EXPECT_EQ(r.html.find("__pwned"), std::string::npos) << e.name;
  }
}

// Checks composed output, where any style element or any image that is not cid fails.
TEST_F(HostileCorpus, ComposedOutputIsInert) {
  for (const auto& e : corpus) {
    std::string out = block_remote_images(e.html);
    EXPECT_EQ(check_output(out, false), "") << e.name << "\n" << out;
  }
}

// Only the two named entries are checked, and an entry missing from the fixture is silently
// skipped. Both must set the blocked flag and leave no src attribute.
TEST_F(HostileCorpus, RemoteImagesAreCountedAsBlocked) {
  for (const auto& e : corpus) {
    if (e.name == "remote and scheme-relative images" || e.name == "quote confusion in img tag") {
      auto r = sanitize_html(e.html, false);
      EXPECT_TRUE(r.remote_images_blocked) << e.name;
      EXPECT_EQ(r.html.find(" src="), std::string::npos) << r.html;
    }
  }
}

}  // namespace
}  // namespace vyr::html
