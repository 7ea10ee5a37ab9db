// Jensen-Shannon divergence in bits.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// 0.5 * D(P || M) + 0.5 * D(Q || M) with M = (P + Q) / 2, clamped to [0, 1].
// No smoothing: empty bins drop out. A side with total 0 has all proportions
// 0; both totals 0 gives 0.
double jsd(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q);

}  // namespace murv::math
