// Population stability index in bits.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// kl_divergence(p, q) + kl_divergence(q, p): each direction smooths its own
// second argument. 0 when either total is 0.
double psi(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q);

// Proportions below this count as this much in psi_ln, so an empty cell
// weighs like a rare one instead of infinitely.
inline constexpr double kPsiFloor = 1e-4;

// sum (P_i - Q_i) ln(P_i / Q_i) with P_i = max(p_i / t_p, 1e-4) and Q_i
// likewise: the population stability index in the natural-log units that
// its usual 0.1 / 0.25 thresholds assume. 0 when either total is 0.
double psi_ln(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q);

}  // namespace murv::math
