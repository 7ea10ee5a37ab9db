// Count vectors: one unsigned count per bin or category, normalised by a
// total passed alongside (not recomputed from the vector).
#pragma once

#include <cstdint>
#include <span>

namespace murv::math {

using CountVector = std::span<const uint64_t>;

// Throws EngineError("vector lengths must match") unless p and q have the
// same length. Every two-vector measure checks this before reading.
void require_same_length(CountVector p, CountVector q);

// c / t with both converted to double; t must be non-zero.
inline double proportion(uint64_t c, uint64_t t) {
  return static_cast<double>(c) / static_cast<double>(t);
}

}  // namespace murv::math
