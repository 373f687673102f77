// Exact decimal arithmetic on JSON numbers for schema checks.
//
// A number is taken as the decimal it reads as: an integer exactly, a fractional number as the
// shortest decimal that reads back to the same double (so 0.07 is 7e-2, not the binary fraction
// nearest to it). Comparisons and "multipleOf" are then decided on those decimals without rounding.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vyr::core {

struct ExactDecimal {
  bool negative = false;
  std::uint64_t digits = 0;  // no trailing zeros; 0 for zero
  int exponent = 0;          // value = digits * 10^exponent

  // Nothing for a value that is not a finite number.
  static std::optional<ExactDecimal> of(const nlohmann::json& number);
  bool is_integer() const { return digits == 0 || exponent >= 0; }
};

std::strong_ordering compare(const ExactDecimal& a, const ExactDecimal& b);
// Whether `value` / `divisor` is an integer; `divisor` must be greater than zero.
bool is_multiple_of(const ExactDecimal& value, const ExactDecimal& divisor);

}  // namespace vyr::core
