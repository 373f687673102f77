/*
 * Converts nlohmann JSON numbers into ExactDecimal form: a sign, a digit integer with no trailing
 * zeros, and a power-of-ten exponent. It then orders or divides these without floating-point
 * arithmetic. of normalizes each number kind, so equal values share one representation. compare
 * and is_multiple_of depend on that uniqueness, on digits having no trailing zeros and on zero
 * carrying no sign.
 */
#include "core/tools/exact_number.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace vyr::core {

namespace {

// Moves trailing zeros into the exponent, so 1200 with exponent 0 becomes 12 with exponent 2. Zero
// is always positive with exponent 0, so -0.0 equals 0.
ExactDecimal normalized(bool negative, std::uint64_t digits, int exponent) {
  if (digits == 0) return ExactDecimal{false, 0, 0};
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return ExactDecimal{negative, digits, exponent};
}

// Decimal digit count; 0 counts as one digit.
int digit_count(std::uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

std::optional<ExactDecimal> ExactDecimal::of(const nlohmann::json& n) {
  using T = nlohmann::json::value_t;
  switch (n.type()) {
    case T::number_unsigned: return normalized(false, n.get<std::uint64_t>(), 0);
    case T::number_integer: {
      const std::int64_t v = n.get<std::int64_t>();
      // Negating in unsigned arithmetic wraps rather than overflows, so INT64_MIN yields
      // 9223372036854775808.
      const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      return normalized(v < 0, magnitude, 0);
    }
    case T::number_float: {
      const double d = n.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      // Shortest round-trip form, "d.ddde[+-]x".
      char buf[64];
      // Scientific to_chars without a precision gives the shortest round-trip form, at most 17
      // significant digits, which fits in uint64. For example, 0.07 gives "7e-02": digits 7,
      // exponent -2. 1.25 gives "1.25e+00": digits 125, two fraction digits, exponent -2.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      bool negative = false;
      if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
      }
      const std::size_t e = text.find('e');
      std::uint64_t digits = 0;
      int fraction_digits = 0;
      bool after_point = false;
      for (char c : text.substr(0, e)) {
        if (c == '.') {
          after_point = true;
          continue;
        }
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        if (after_point) ++fraction_digits;
      }
      int exponent = 0;
      std::string_view exp_text = text.substr(e + 1);
      // from_chars does not accept a leading '+', so it is dropped first.
      if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
      std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
      return normalized(negative, digits, exponent - fraction_digits);
    }
    default: return std::nullopt;
  }
}

std::strong_ordering compare(const ExactDecimal& a, const ExactDecimal& b) {
  if (a.digits == 0 && b.digits == 0) return std::strong_ordering::equal;
  const int sa = a.digits == 0 ? 0 : (a.negative ? -1 : 1);
  const int sb = b.digits == 0 ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa <=> sb;
  // Same sign: compare magnitudes, then flip for negatives.
  const int ma = digit_count(a.digits) + a.exponent, mb = digit_count(b.digits) + b.exponent;
  std::strong_ordering magnitude = std::strong_ordering::equal;
  if (ma != mb) {
    magnitude = ma <=> mb;
  } else {
    // With equal leading positions, right-padding the digit strings to one width aligns them, e.g.
    // 125e-2 against 13e-1 compares "125" with "130", so 1.25 < 1.3.
    std::string da = std::to_string(a.digits), db = std::to_string(b.digits);
    const std::size_t width = std::max(da.size(), db.size());
    da.resize(width, '0');
    db.resize(width, '0');
    const int c = da.compare(db);
    magnitude = c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  // For two negatives, the larger magnitude is the smaller value, so the order is flipped.
  if (sa < 0) return 0 <=> magnitude;
  return magnitude;
}

bool is_multiple_of(const ExactDecimal& value, const ExactDecimal& divisor) {
  if (value.digits == 0) return true;
  if (divisor.digits == 0) return false;
  // value = v * 10^ve, divisor = m * 10^me, neither v nor m divisible by 10. With ve < me the
  // quotient needs 10^(me - ve) to divide v, which it does not.
  if (value.exponent < divisor.exponent) return false;
  // The quotient is (v/m)·10^(ve−me), so the test is whether v·10^(ve−me) ≡ 0 mod m. It is built
  // one factor of 10 at a time, and 128 bits keep rest·10 from overflowing. Example: 3 ÷ 0.5 gives
  // 3 % 5 = 3, then 30 % 5 = 0, so true.
  unsigned __int128 rest = value.digits % divisor.digits;
  for (int i = value.exponent - divisor.exponent; i > 0 && rest != 0; --i) rest = (rest * 10) % divisor.digits;
  return rest == 0;
}

}  // namespace vyr::core
