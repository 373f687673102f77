// The iCalendar reader, rule reader and event builder on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/ics/ics_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : vyr::ics::parse_ics_text(text)) {
    if (e.description && vyr::utf8::scalar_count(*e.description) > vyr::ics::kDescriptionChars) __builtin_trap();
    auto ev = vyr::ics::build_ics_event(e, "m", 0);
    if (ev && (ev->id.size() != 19 || ev->source != "ics")) __builtin_trap();
    if (e.rrule) {
      // The canonical text reads back to the same rule when its bound is representable.
      auto back = vyr::ics::parse_rrule(vyr::ics::format_rrule(*e.rrule));
      if (!back || back->freq != e.rrule->freq || back->by_day != e.rrule->by_day) __builtin_trap();
    }
  }
  (void)vyr::ics::parse_rrule(text);
  (void)vyr::ics::parse_utc_offset(text);
  return 0;
}
