// Alignment steps that make two distributions comparable bin by bin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/distribution.h"
#include "engine/math/count_vector.h"

namespace murv::math {

// Puts a histogram onto `k` equal-width bins over [a, b]. Each non-empty
// source bin spreads its count over the target bins it overlaps, in
// proportion to the overlap, each part rounded separately (halves away from
// zero), so the new total_count is recomputed and may differ from the source
// total. Parts outside [a, b] are dropped. None when `h` is not a histogram or
// k is 0.
std::optional<core::DistributionRepr> rebin_histogram(const core::DistributionRepr& h,
                                                      uint64_t k, double a, double b);

// Two categorical count lists on the union of their categories.
struct AlignedCategories {
  std::vector<std::string> categories;  // ascending by UTF-8 bytes
  std::vector<uint64_t> counts_a;
  std::vector<uint64_t> counts_b;
};

// counts_x[i] counts cats_x[i]; a category without a count entry counts 0,
// surplus counts are ignored, and a repeated name keeps its later count.
// A category missing on one side counts 0 there.
AlignedCategories align_categorical(std::span<const std::string> cats_a, CountVector counts_a,
                                    std::span<const std::string> cats_b, CountVector counts_b);

}  // namespace murv::math
