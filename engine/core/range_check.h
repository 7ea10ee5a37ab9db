// Whether a continuous variable's range can bin values: finite bounds,
// min < max, and a finite, non-zero width for the whole range and for each
// bin (bins are equal-width over [min, max], so an infinite width would drop
// every value and a zero one would put all in one bin).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "engine/core/json_text.h"
#include "engine/core/schema.h"

namespace murv::core {

inline bool usable_range(const Range& range, uint32_t bins) {
  const auto [lo, hi] = range;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) return false;
  const double width = hi - lo;
  return std::isfinite(width) && bins > 0 && width / bins > 0.0;
}

// "[min, max]" as JSON numbers, for messages.
inline std::string range_text(const Range& range) {
  std::string out = "[";
  append_json_double(out, range.first);
  out += ", ";
  append_json_double(out, range.second);
  out += "]";
  return out;
}

}  // namespace murv::core
