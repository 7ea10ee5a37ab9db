// Kullback-Leibler divergence D(P || Q) in bits.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// Additive smoothing constant applied to the second argument.
inline constexpr double kSmoothingEpsilon = 1e-10;

// D(P || Q~) with P_i = p_i / t_p and Q~_i = (q_i + eps) / (t_q + n * eps), so
// a bin where q is empty but p is not stays finite. Bins with p_i = 0 add
// nothing. 0 when either total is 0. Not clamped: with totals above the
// vector sums (unknown values) the result may be negative.
double kl_divergence(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q);

}  // namespace murv::math
