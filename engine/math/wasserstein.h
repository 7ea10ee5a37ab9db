// First Wasserstein (earth mover's) distance of two binned histograms.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// For two histograms already on the same `bins` equal-width bins over
// [min, max]: sum over bins of w * |F_P(i) - F_Q(i)|, with w the bin width and
// F the running cumulative proportions. In the variable's own units.
// 0 for empty vectors, a zero total or zero bins (no defined width).
double wasserstein(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q, double min,
                   double max, uint64_t bins);

}  // namespace murv::math
