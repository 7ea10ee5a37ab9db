/*
 * ks_binned_statistic takes its sums from the vectors, not from passed totals, walks both
 * cumulative proportions together and keeps the largest gap. ks_two_sample_p_value scales a
 * statistic by sqrt(n m / (n + m)) and passes it to kolmogorov_sf. kolmogorov_sf splits at x = 1:
 * below it, it subtracts the theta-dual sum from 1; from 1 up, it uses the alternating series
 * clamped to [0, 1]. Both loops stop at 100 terms or once a term drops below 1e-17 of the sum. For
 * example, p = [2,0] and q = [0,2] give D = 1 at the first bin, and with n = m = 2 the argument is
 * exactly 1.
 */
#include "engine/math/kolmogorov_smirnov.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace murv::math {

double ks_binned_statistic(CountVector p, CountVector q) {
  require_same_length(p, q);
  double n = 0.0, m = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    n += static_cast<double>(p[i]);
    m += static_cast<double>(q[i]);
  }
  if (n == 0.0 || m == 0.0) return 0.0;
  double cp = 0.0, cq = 0.0, d = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    cp += static_cast<double>(p[i]);
    cq += static_cast<double>(q[i]);
    d = std::fmax(d, std::fabs(cp / n - cq / m));
  }
  return d;
}

double kolmogorov_sf(double x) {
  if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  if (x <= 0.0) return 1.0;
  constexpr int kMaxTerms = 100;
  if (x < 1.0) {
    // CDF = sqrt(2 pi) / x * sum_{k>=1} exp(-(2k-1)^2 pi^2 / (8 x^2)).
    const double w = std::numbers::pi * std::numbers::pi / (8.0 * x * x);
    double sum = 0.0;
    for (int k = 1; k <= kMaxTerms; ++k) {
      const double odd = 2.0 * k - 1.0;
      const double term = std::exp(-odd * odd * w);
      sum += term;
      if (term <= sum * 1e-17) break;
    }
    return 1.0 - std::sqrt(2.0 * std::numbers::pi) / x * sum;
  }
  double sum = 0.0;
  for (int k = 1; k <= kMaxTerms; ++k) {
    const double term = std::exp(-2.0 * k * k * x * x);
    sum += (k % 2 == 1) ? term : -term;
    if (term <= std::fabs(sum) * 1e-17) break;
  }
  return std::fmax(0.0, std::fmin(1.0, 2.0 * sum));
}

double ks_two_sample_p_value(double d, uint64_t n, uint64_t m) {
  if (n == 0 || m == 0) return std::numeric_limits<double>::quiet_NaN();
  const double dn = static_cast<double>(n), dm = static_cast<double>(m);
  return kolmogorov_sf(std::sqrt(dn * dm / (dn + dm)) * d);
}

}  // namespace murv::math
