/*
 * psi adds the two smoothed KL directions in bits, while psi_ln floors each proportion and uses
 * the natural log. For example, P = [0.5,0.5] and Q = [0.25,0.75] give psi_ln = 0.25 ln 2 - 0.25
 * ln(2/3), which is about 0.27.
 */
#include "engine/math/psi.h"

#include <algorithm>
#include <cmath>

#include "engine/math/kl_divergence.h"

namespace murv::math {

double psi(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q) {
  return kl_divergence(p, q, t_p, t_q) + kl_divergence(q, p, t_q, t_p);
}

double psi_ln(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q) {
  require_same_length(p, q);
  if (t_p == 0 || t_q == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    const double a = std::max(proportion(p[i], t_p), kPsiFloor);
    const double b = std::max(proportion(q[i], t_q), kPsiFloor);
    sum += (a - b) * std::log(a / b);
  }
  return sum;
}

}  // namespace murv::math
