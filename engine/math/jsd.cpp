/*
 * Forms each bin's midpoint proportion and adds each side's log2 ratio to it, skipping bins that
 * are empty on both sides. For example, p = [1,0] and q = [0,1] give a = b = 1, so the result is 1
 * bit.
 */
#include "engine/math/jsd.h"

#include <algorithm>
#include <cmath>

namespace murv::math {

double jsd(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q) {
  require_same_length(p, q);
  if (t_p == 0 && t_q == 0) return 0.0;
  double a = 0.0;
  double b = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    const double pi = t_p == 0 ? 0.0 : proportion(p[i], t_p);
    const double qi = t_q == 0 ? 0.0 : proportion(q[i], t_q);
    const double mi = (pi + qi) * 0.5;
    if (mi <= 0.0) continue;
    if (pi > 0.0) a += pi * std::log2(pi / mi);
    if (qi > 0.0) b += qi * std::log2(qi / mi);
  }
  const double j = 0.5 * a + 0.5 * b;
  return std::min(std::max(j, 0.0), 1.0);
}

}  // namespace murv::math
