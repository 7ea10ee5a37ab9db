#include "engine/math/psi.h"

#include "engine/math/kl_divergence.h"

namespace murv::math {

double psi(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q) {
  return kl_divergence(p, q, t_p, t_q) + kl_divergence(q, p, t_q, t_p);
}

}  // namespace murv::math
