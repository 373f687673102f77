// Composed-mail image blocking on arbitrary bytes: parsed again as a browser would, the output has
// no img whose src is not a "cid:" reference.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/html/remote_images.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  std::string out = vyr::html::block_remote_images(html);
  // The output is judged by the tree a real HTML parser builds from it, not by how the text looks.
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, out.data(), out.size());
  // The walk is depth-first with an explicit stack, so deeply nested input does not grow the call
  // stack.
  std::vector<const GumboNode*> stack{parsed->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (n->v.element.tag == GUMBO_TAG_IMG) {
      const GumboAttribute* src = gumbo_get_attribute(&n->v.element.attributes, "src");
      // Only the first four bytes are compared, ignoring ASCII case; substr clips shorter values,
      // so an empty or short src such as "cid" fails the test and traps.
      if (src && !vyr::mailtext::iequals_ascii(std::string_view(src->value).substr(0, 4), "cid:")) __builtin_trap();
    }
    const GumboVector& ch = n->v.element.children;
    for (unsigned i = 0; i < ch.length; ++i) stack.push_back(static_cast<const GumboNode*>(ch.data[i]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  (void)vyr::html::strip_src_attribute(html);
  (void)vyr::html::find_src_attribute(html, '\'');
  return 0;
}
