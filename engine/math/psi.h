// Population stability index in bits.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// kl_divergence(p, q) + kl_divergence(q, p): each direction smooths its own
// second argument. 0 when either total is 0.
double psi(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q);

}  // namespace murv::math
