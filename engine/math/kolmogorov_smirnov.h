// The two-sample Kolmogorov-Smirnov test on binned data.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// The largest distance between the two cumulative distributions read at the
// bin edges: max over i of |F_p(i) - F_q(i)|, each F the running sum divided
// by the vector's own sum. On binned data this is the statistic of the
// samples placed at their bins' midpoints. 0 when either sum is 0.
double ks_binned_statistic(CountVector p, CountVector q);

// Survival function of the Kolmogorov distribution (the limit of
// sqrt(n) D_n): 2 sum_{k>=1} (-1)^(k-1) exp(-2 k^2 x^2), evaluated through
// its theta-function dual for x < 1 where the alternating series converges
// slowly. 1 for x <= 0, NaN for NaN.
double kolmogorov_sf(double x);

// The asymptotic p-value of a two-sample statistic `d` with sample sizes n
// and m: kolmogorov_sf(sqrt(n m / (n + m)) d); NaN when n or m is 0.
double ks_two_sample_p_value(double d, uint64_t n, uint64_t m);

}  // namespace murv::math
