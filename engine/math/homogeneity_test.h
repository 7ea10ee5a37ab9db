// Tests of homogeneity for two count vectors over the same cells: is it
// plausible that both were drawn from one distribution?
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

struct HomogeneityTest {
  double chi_squared = 0.0;  // Pearson's statistic, no continuity correction
  double g = 0.0;            // likelihood-ratio statistic, 2 sum O ln(O / E)
  uint64_t df = 0;           // cells used - 1
  double p_chi_squared = 1.0;
  double p_g = 1.0;
  double cramers_v = 0.0;  // sqrt(chi_squared / N) for a two-row table
};

// The 2 x k table with rows p and q; cells empty on both sides are dropped
// and expected counts are row sum * column sum / N over the kept cells.
// p-values are the chi-squared survival function with df degrees of
// freedom (1 when df is 0). A side without counts leaves nothing to test:
// statistics 0 and p-values NaN. Vectors must have the same length.
HomogeneityTest homogeneity_test(CountVector p, CountVector q);

// Survival function of the chi-squared distribution: P(X > x) with `df`
// degrees of freedom; 1 for x <= 0 or df = 0, NaN for NaN.
double chi_squared_sf(double x, uint64_t df);

}  // namespace murv::math
