// Any byte string into the strict reader, the record readers and the writers: no crash, no exception,
// and whatever reads writes back to text that reads to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/common/json.hpp"
#include "libs/common/json_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = vyr::json::read(text);
  if (!strict && strict.error().offset > size) std::abort();
  auto ordered = vyr::json::read_ordered(text, {.refuse_duplicates = false, .max_depth = 32});
  if (strict) {
    std::string out = vyr::json::write(*strict);
    auto again = vyr::json::read(out);
    if (!again || *again != *strict) std::abort();
  }
  if (ordered) (void)vyr::json::write(*ordered);

  auto doc = vyr::json::read_document(text);
  if (!doc) return 0;
  auto node = doc->node();
  if (auto rec = node.record("struct R", {"id", "method", "params", "n"}, true)) {
    (void)rec->optional<std::string>("method");
    if (auto n = rec->optional<std::uint32_t>("n"); !n) (void)n.error().display(text);
    if (auto id = rec->required<std::int64_t>("id"); !id) (void)id.error().display(text);
    if (auto p = rec->get("params")) {
      if (auto items = p->list()) {
        for (const auto& item : *items) {
          auto s = item.as<std::vector<std::string>>();
          if (!s) (void)s.error().display(text);
        }
      }
    }
  } else {
    (void)rec.error().display(text);
  }
  return 0;
}
