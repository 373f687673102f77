/*
 * Gives rough token counts. Each text is measured once in decoded characters and once in
 * whitespace-separated words, and messages and requests add those figures up.
 */
#include "core/packs/token_estimator.hpp"

#include <algorithm>

#include "libs/common/utf8.hpp"

namespace vyr::core {

std::uint64_t HeuristicTokenEstimator::estimate_text(std::string_view text) const {
  if (utf8::is_blank(text)) return 1;
  std::uint64_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8::next_or_replacement(text, pos);
    ++chars;
  }
  std::uint64_t words = 0;
  bool in_word = false;
  pos = 0;
  while (pos < text.size()) {
    bool space = utf8::is_white_space(utf8::next_or_replacement(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // For "hello world", 11 characters give 2 and two words give 2, so the estimate is 3.
  std::uint64_t estimate = std::max(chars / 4, words) + 1;
  return estimate == 0 ? 1 : estimate;
}

std::uint64_t HeuristicTokenEstimator::estimate_messages(std::span<const EstimateMessage> messages) const {
  std::uint64_t total = 0;
  // Each message adds a fixed 4 on top of its role and content.
  for (const auto& m : messages) total += estimate_text(m.role) + estimate_text(m.content) + 4;
  return total;
}

std::uint64_t HeuristicTokenEstimator::estimate_request(std::optional<std::string_view> system,
                                                        std::span<const EstimateMessage> messages) const {
  return (system ? estimate_text(*system) : 0) + estimate_messages(messages);
}

}  // namespace vyr::core
