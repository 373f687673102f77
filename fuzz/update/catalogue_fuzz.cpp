// The update catalogue on arbitrary bytes: parsing never crashes; every package is checked
// against a stable build; an accepted package URL normalises to itself; versions order
// consistently.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/update/updates.hpp"
#include "app/update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::update;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  UpdateConfig config;
  if (auto packages = parse_catalogue(text)) {
    (void)filter_packages(*packages, "vyr-mail", "linux-x86_64", "stable");
    for (const auto& p : *packages) {
      auto s = evaluate_package(config, "com.brovane.mail", "0.3.0", p);
      if (s) {
        auto again = parse_package_url(s->downloadUrl);
        if (!again || again->text() != s->downloadUrl) std::abort();
      }
      auto a = parse_version(p.productVersion), b = parse_version(p.appKey);
      if (a && b && (compare_versions(*a, *b) < 0) != (compare_versions(*b, *a) > 0)) std::abort();
    }
  }
  if (auto url = parse_package_url(text)) {
    auto again = parse_package_url(url->text());
    if (!again || again->text() != url->text()) std::abort();
  }
  (void)parse_version_id(text);
  return 0;
}
