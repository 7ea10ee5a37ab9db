/*
 * Divides p by its own total, but shifts every q bin by epsilon and the q total by n epsilon. The
 * smoothed Q therefore still sums to one when q's counts add up to t_q.
 */
#include "engine/math/kl_divergence.h"

#include <cmath>

namespace murv::math {

double kl_divergence(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q) {
  require_same_length(p, q);
  if (t_p == 0 || t_q == 0) return 0.0;
  const double n = static_cast<double>(p.size());
  const double smoothed_total = static_cast<double>(t_q) + n * kSmoothingEpsilon;
  double sum = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == 0) continue;
    const double pi = proportion(p[i], t_p);
    const double qi = (static_cast<double>(q[i]) + kSmoothingEpsilon) / smoothed_total;
    sum += pi * std::log2(pi / qi);
  }
  return sum;
}

}  // namespace murv::math
