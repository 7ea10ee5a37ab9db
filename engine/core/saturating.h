// Counts never wrap: an addition that would pass 2^64 - 1 stays there.
#pragma once

#include <cstdint>
#include <limits>

namespace murv::core {

inline constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMaxCount : sum;
}

// a += b, saturating.
inline void add_saturating(uint64_t& a, uint64_t b) { a = saturating_add(a, b); }

}  // namespace murv::core
