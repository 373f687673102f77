/*
 * Maps SpecialUse values to their stored lower-case names and back, through one table indexed by
 * the enum's value.
 */
#include "libs/mail-core/storage/folder_record.hpp"

#include <array>

namespace vyr {

namespace {
constexpr std::array<std::string_view, 6> kTexts = {"inbox", "sent", "drafts", "trash", "junk", "archive"};
}

std::string_view special_use_text(SpecialUse use) { return kTexts[static_cast<std::size_t>(use)]; }

std::optional<SpecialUse> special_use_from_text(std::string_view text) {
  // Exact, case-sensitive match; unknown text gives none.
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (kTexts[i] == text) return static_cast<SpecialUse>(i);
  return std::nullopt;
}

}  // namespace vyr
