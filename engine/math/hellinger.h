// Hellinger distance between two count vectors.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// sqrt(0.5 * sum (sqrt(P_i) - sqrt(Q_i))^2). Exactly one total 0 gives 1.0
// (nothing against something); both totals 0 give 0.0.
double hellinger(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q);

}  // namespace murv::math
