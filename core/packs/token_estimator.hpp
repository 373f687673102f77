// Size estimates of prompts in tokens: a fixed heuristic over characters and words, since the
// core has no provider tokenizer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vyr::core {

struct EstimateMessage {
  std::string_view role;
  std::string_view content;
};

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual std::uint64_t estimate_text(std::string_view text) const = 0;
  virtual std::uint64_t estimate_messages(std::span<const EstimateMessage> messages) const = 0;
  // The request's system text (when present) plus every message; tools and attachments not counted.
  virtual std::uint64_t estimate_request(std::optional<std::string_view> system,
                                         std::span<const EstimateMessage> messages) const = 0;
};

class HeuristicTokenEstimator final : public TokenEstimator {
 public:
  // max(characters / 4, words) + 1; a text without visible characters estimates 1.
  std::uint64_t estimate_text(std::string_view text) const override;
  std::uint64_t estimate_messages(std::span<const EstimateMessage> messages) const override;
  std::uint64_t estimate_request(std::optional<std::string_view> system,
                                 std::span<const EstimateMessage> messages) const override;
};

}  // namespace vyr::core
