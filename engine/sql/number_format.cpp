#include "engine/sql/number_format.h"

#include <charconv>
#include <cmath>

namespace murv::sql {

namespace {

// Text for NaN and the infinities, or empty for a finite value.
std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return {};
}

}  // namespace

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  if (decimals < 0) decimals = 0;
  // Sign, 309 integer digits, the point and the decimals always fit.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto res = std::to_chars(out.data(), out.data() + out.size(), v,
                                 std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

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

std::string shortest(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // Fixed notation without a precision gives the shortest round-trip digits;
  // the longest case, 5e-324, needs 2 + 323 + 1 characters plus a sign.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace murv::sql
