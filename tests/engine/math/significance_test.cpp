// Test statistics and tails against figures computed with scipy.stats.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/math/benjamini_hochberg.h"
#include "engine/math/homogeneity_test.h"
#include "engine/math/kolmogorov_smirnov.h"
#include "engine/math/psi.h"

namespace murv::math {
namespace {

// Compares ratios with scipy's values, so the 1e-12 tolerance is relative. This holds even at x =
// 6, where the tail is about 1e-31.
TEST(KolmogorovSf, MatchesScipyOnBothSeries) {
  // scipy.stats.kstwobign.sf; the series switch at x = 1.
  const struct {
    double x;
    double sf;
  } cases[] = {
      {0.2, 0.999999999999495},    {0.5, 0.9639452436648751},     {0.9, 0.3927307079406543},
      {0.999, 0.27107316411506394}, {1.0, 0.26999967167735456},    {1.5, 0.022217962616525127},
      {2.0, 0.0006709252557796953}, {3.0, 3.045995948942526e-08}, {6.0, 1.0760372320042276e-31},
  };
  for (const auto& c : cases) EXPECT_NEAR(kolmogorov_sf(c.x) / c.sf, 1.0, 1e-12) << c.x;
  // Zero, negative and very small x all give exactly 1, while NaN passes through.
  EXPECT_EQ(kolmogorov_sf(0.0), 1.0);
  EXPECT_EQ(kolmogorov_sf(-1.0), 1.0);
  EXPECT_EQ(kolmogorov_sf(0.05), 1.0);
  EXPECT_TRUE(std::isnan(kolmogorov_sf(std::nan(""))));
}

// Checked as relative error against scipy, as with the Kolmogorov tail.
TEST(ChiSquaredSf, MatchesScipy) {
  const struct {
    double x;
    uint64_t df;
    double sf;
  } cases[] = {
      {2.0, 1, 0.15729920705028105}, {10.0, 3, 0.01856613546304325}, {0.5, 4, 0.9735009788392561},
      {50.0, 10, 2.669083424904495e-07}, {1e-3, 2, 0.9995001249791693},
  };
  for (const auto& c : cases) EXPECT_NEAR(chi_squared_sf(c.x, c.df) / c.sf, 1.0, 1e-12) << c.x;
  // Zero degrees of freedom, or a statistic of 0, give a tail of exactly 1.
  EXPECT_EQ(chi_squared_sf(3.0, 0), 1.0);
  EXPECT_EQ(chi_squared_sf(0.0, 3), 1.0);
}

TEST(HomogeneityTest, DropsCellsEmptyOnBothSides) {
  // [[10, 0, 5], [2, 0, 9]]: the middle cell is dropped, so df = 1.
  // scipy.stats.chi2_contingency(..., correction=False) and lambda_="log-likelihood".
  const std::vector<uint64_t> a{10, 0, 5}, b{2, 0, 9};
  const HomogeneityTest t = homogeneity_test(a, b);
  EXPECT_EQ(t.df, 1u);
  // Expected counts are row total * column total / n, with row totals 15 and 11, column totals 12
  // and 14, and n = 26 once the empty middle column is gone.
  const double n = 26.0, e00 = 15.0 * 12 / n, e01 = 15.0 * 14 / n, e10 = 11.0 * 12 / n, e11 = 11.0 * 14 / n;
  const double chi2 = (10 - e00) * (10 - e00) / e00 + (5 - e01) * (5 - e01) / e01 + (2 - e10) * (2 - e10) / e10 +
                      (9 - e11) * (9 - e11) / e11;
  EXPECT_NEAR(t.chi_squared, chi2, 1e-12);
  // G is 2 * sum of O ln(O / E) over the four cells kept.
  EXPECT_NEAR(t.g, 2 * (10 * std::log(10 / e00) + 5 * std::log(5 / e01) + 2 * std::log(2 / e10) +
                        9 * std::log(9 / e11)),
              1e-12);
  EXPECT_NEAR(t.p_chi_squared, chi_squared_sf(chi2, 1), 1e-15);
  EXPECT_NEAR(t.cramers_v, std::sqrt(chi2 / n), 1e-15);

  // Categories seen on one side only: the sides are fully separated.
  const HomogeneityTest apart = homogeneity_test(std::vector<uint64_t>{4, 0}, std::vector<uint64_t>{0, 6});
  // Fully separated sides give chi2 = n = 10, so V = sqrt(10 / 10) = 1.
  EXPECT_NEAR(apart.chi_squared, 10.0, 1e-12);
  EXPECT_NEAR(apart.cramers_v, 1.0, 1e-15);

  // Identical proportions, one used cell, and an empty side.
  EXPECT_EQ(homogeneity_test(std::vector<uint64_t>{2, 4}, std::vector<uint64_t>{1, 2}).chi_squared, 0.0);
  // Only one column is used, so df is 0, the p-value is 1 and V is 0.
  const HomogeneityTest one = homogeneity_test(std::vector<uint64_t>{3, 0}, std::vector<uint64_t>{5, 0});
  EXPECT_EQ(one.df, 0u);
  EXPECT_EQ(one.p_chi_squared, 1.0);
  EXPECT_EQ(one.cramers_v, 0.0);
  // An all-zero side gives NaN p-values rather than a number.
  const HomogeneityTest empty = homogeneity_test(std::vector<uint64_t>{0, 0}, std::vector<uint64_t>{5, 1});
  EXPECT_TRUE(std::isnan(empty.p_chi_squared));
  EXPECT_TRUE(std::isnan(empty.p_g));
}

// Worked example: {2, 1, 1} has cumulative shares 0.5, 0.75, 1 and {1, 1, 2} has 0.25, 0.5, 1, so
// the largest gap is 0.25.
TEST(KsBinned, LargestGapOfTheCumulativeShares) {
  const struct {
    std::vector<uint64_t> a, b;
    double d;
  } cases[] = {
      {{1, 1, 0, 0}, {0, 0, 1, 1}, 1.0},
      {{2, 1, 1}, {1, 1, 2}, 0.25},
      {{0, 3, 0}, {0, 6, 0}, 0.0},
      {{0, 0}, {1, 1}, 0.0},  // nothing to compare against
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ks_binned_statistic(c.a, c.b), c.d);
  // sqrt(4 * 4 / 8) * 0.5 = 0.7071...
  EXPECT_NEAR(ks_two_sample_p_value(0.5, 4, 4), kolmogorov_sf(std::sqrt(2.0) * 0.5), 1e-15);
  // A zero sample size leaves nothing to test, so the p-value is NaN.
  EXPECT_TRUE(std::isnan(ks_two_sample_p_value(0.5, 0, 4)));
}

TEST(PsiLn, FloorsEmptyCells) {
  // (0.5 - 1e-4) ln(0.5 / 1e-4) twice: one cell empty on each side.
  const double term = (0.5 - 1e-4) * std::log(0.5 / 1e-4);
  EXPECT_NEAR(psi_ln(std::vector<uint64_t>{1, 1, 0}, std::vector<uint64_t>{1, 0, 1}, 2, 2), 2 * term, 1e-12);
  // Equal proportions give 0, and so does a zero total on either side.
  EXPECT_EQ(psi_ln(std::vector<uint64_t>{3, 1}, std::vector<uint64_t>{6, 2}, 4, 8), 0.0);
  EXPECT_EQ(psi_ln(std::vector<uint64_t>{3, 1}, std::vector<uint64_t>{6, 2}, 0, 8), 0.0);
}

// Sorted p-values 0.01, 0.03, 0.04, 0.2, 0.5 scale to p * 5 / rank: 0.05, 0.075, 0.0667, 0.25,
// 0.5. A running minimum from the top then lowers 0.075 to 0.0667. Results come back in input
// order.
TEST(BenjaminiHochberg, MatchesScipyFalseDiscoveryControl) {
  // scipy.stats.false_discovery_control([0.01, 0.04, 0.03, 0.2, 0.5], method="bh").
  const std::vector<double> adjusted = benjamini_hochberg({0.01, 0.04, 0.03, 0.2, 0.5});
  const std::vector<double> expected = {0.05, 0.2 / 3, 0.2 / 3, 0.25, 0.5};
  ASSERT_EQ(adjusted.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(adjusted[i], expected[i], 1e-15) << i;
  // A NaN is no test: it stays NaN and the others are adjusted among two.
  const std::vector<double> with_nan = benjamini_hochberg({0.02, std::nan(""), 0.04});
  EXPECT_NEAR(with_nan[0], 0.04, 1e-15);
  EXPECT_TRUE(std::isnan(with_nan[1]));
  EXPECT_NEAR(with_nan[2], 0.04, 1e-15);
  EXPECT_TRUE(benjamini_hochberg({}).empty());
  // 0.8 * 2 / 1 = 1.6 is capped by the running minimum to 0.9, so both values come out as 0.9.
  EXPECT_EQ(benjamini_hochberg({0.9, 0.8}), (std::vector<double>{0.9, 0.9}));
}

}  // namespace
}  // namespace murv::math
