/*
 * homogeneity_test first sums both vectors into row totals n and m and counts the cells that are
 * non-empty on either side, which gives df. For each kept column it then adds both rows' Pearson
 * and G terms, with expected = row * column / (n + m). chi_squared_sf takes Boost's chi-squared
 * complement and turns each statistic into a p-value. For example, p = [10,0] and q = [0,10] give
 * n = m = 10, df = 1 and every expected count 5, so chi2 = 4 * 5 = 20, G = 40 ln 2 and V = sqrt(20
 * / 20) = 1.
 */
#include "engine/math/homogeneity_test.h"

#include <cmath>
#include <limits>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>

namespace murv::math {

double chi_squared_sf(double x, uint64_t df) {
  if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  if (df == 0 || x <= 0.0) return 1.0;
  if (std::isinf(x)) return 0.0;
  const boost::math::chi_squared_distribution<double> dist(static_cast<double>(df));
  return boost::math::cdf(boost::math::complement(dist, x));
}

HomogeneityTest homogeneity_test(CountVector p, CountVector q) {
  require_same_length(p, q);
  HomogeneityTest t;
  double n = 0.0, m = 0.0;
  uint64_t used = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    n += static_cast<double>(p[i]);
    m += static_cast<double>(q[i]);
    if (p[i] != 0 || q[i] != 0) ++used;
  }
  t.df = used > 0 ? used - 1 : 0;
  if (n == 0.0 || m == 0.0) {
    t.p_chi_squared = std::numeric_limits<double>::quiet_NaN();
    t.p_g = t.p_chi_squared;
    return t;
  }
  const double total = n + m;
  for (size_t i = 0; i < p.size(); ++i) {
    const double col = static_cast<double>(p[i]) + static_cast<double>(q[i]);
    if (col == 0.0) continue;
    for (const auto& [observed, row] : {std::pair{static_cast<double>(p[i]), n},
                                        std::pair{static_cast<double>(q[i]), m}}) {
      const double expected = row * col / total;
      const double d = observed - expected;
      t.chi_squared += d * d / expected;
      if (observed > 0.0) t.g += 2.0 * observed * std::log(observed / expected);
    }
  }
  t.p_chi_squared = chi_squared_sf(t.chi_squared, t.df);
  t.p_g = chi_squared_sf(t.g, t.df);
  t.cramers_v = used > 1 ? std::sqrt(t.chi_squared / total) : 0.0;
  return t;
}

}  // namespace murv::math
