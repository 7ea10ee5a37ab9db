/*
 * Accumulates both cumulative proportions in one pass and adds the bin width times their gap at
 * each bin end. The width comes from bins, not from the vector length. For example, w = 1, p =
 * [1,0] and q = [0,1] give 1.
 */
#include "engine/math/wasserstein.h"

#include <cmath>

namespace murv::math {

double wasserstein(CountVector p, CountVector q, uint64_t t_p, uint64_t t_q, double min,
                   double max, uint64_t bins) {
  require_same_length(p, q);
  if (p.empty() || t_p == 0 || t_q == 0 || bins == 0) return 0.0;
  const double w = (max - min) / static_cast<double>(bins);
  double cdf_p = 0.0;
  double cdf_q = 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    cdf_p += proportion(p[i], t_p);
    cdf_q += proportion(q[i], t_q);
    sum += w * std::fabs(cdf_p - cdf_q);
  }
  return sum;
}

}  // namespace murv::math
