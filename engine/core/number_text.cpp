#include "engine/core/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace murv::core {

std::string fixed_decimals(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // A double's exact value has at most 1074 digits after the point.
  decimals = std::clamp(decimals, 0, 1074);
  // A double is below 2^1024 (309 integer digits); the fraction part is
  // `decimals` digits.
  std::string out(static_cast<size_t>(decimals) + 330, '\0');
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

}  // namespace murv::core
