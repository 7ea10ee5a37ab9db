/*
 * After the length check, compares the square roots of each side's proportions bin by bin. For
 * example, p = [1,0] and q = [0,1] with totals 1 give sqrt(0.5 * 2) = 1.
 */
#include "engine/math/hellinger.h"

#include <cmath>

namespace murv::math {

double hellinger(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q) {
  require_same_length(p, q);
  if (t_p == 0 && t_q == 0) return 0.0;
  if (t_p == 0 || t_q == 0) return 1.0;
  double sum = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    const double d = std::sqrt(proportion(p[i], t_p)) - std::sqrt(proportion(q[i], t_q));
    sum += d * d;
  }
  return std::sqrt(0.5 * sum);
}

}  // namespace murv::math
