#include "engine/sql/number_format.h"

#include "engine/core/number_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <string_view>

namespace murv::sql {

namespace {

// Text for NaN and the infinities, or empty for a finite value.
std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return {};
}

}  // namespace

std::string fixed(double v, int decimals) { return core::fixed_decimals(v, decimals); }

std::string signed_fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  std::string out = fixed(v, decimals);
  if (out.front() != '-') out.insert(out.begin(), '+');
  return out;
}

std::string right_align(std::uint64_t v, int width) {
  std::string digits = std::to_string(v);
  if (width > 0 && digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
  }
  return digits;
}

std::string percent(double fraction) { return fixed(fraction * 100.0, 1) + "%"; }

namespace {

// Places the point into the digits of a scientific text "d.ddde±x" (of
// |v|), without exponent; trailing zeros of the digits are dropped.
std::string from_scientific(double v, std::string_view sci);

}  // namespace

std::string shortest(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // The shortest round-trip digits come from the scientific form; fixed
  // notation without a precision would print large values exactly
  // (all 309 digits of the largest double) instead of padding with zeros.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v),
                                 std::chars_format::scientific);
  return from_scientific(v, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::string significant(double v, int digits) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                                 std::max(digits, 1) - 1);
  return from_scientific(v, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::string bits(double v) { return fixed(v == 0.0 ? 0.0 : v, 4); }

std::string p_value(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

namespace {

std::string from_scientific(double v, std::string_view sci) {
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  // The point goes after `point` digits; it may lie left of or beyond them.
  const int point = exp10 + 1;
  const int length = static_cast<int>(digits.size());
  std::string out = std::signbit(v) ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace

}  // namespace murv::sql
