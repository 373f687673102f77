// Display preferences of a call (language, tone, output format), read from the call's overlay text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/product_errors.hpp"

namespace vyr::core {

inline constexpr std::size_t kMaxOverlayBytes = 8192;

struct DisplayOverlay {
  std::optional<std::string> language;
  std::optional<std::string> tone;
  std::optional<std::string> output_format;

  bool empty() const { return !language && !tone && !output_format; }
  // {"language":..,"tone":..,"output_format":..} with absent fields left out.
  std::string compact() const;
};

std::expected<DisplayOverlay, PackError> read_display_overlay(std::optional<std::string_view> text, bool structured);

// "Display preferences: " and the compact form, or nothing when no field is present.
std::expected<std::optional<std::string>, PackError> display_preference_message(const DisplayOverlay& overlay);

}  // namespace vyr::core
