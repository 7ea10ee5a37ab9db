#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/math/entropy.h"
#include "engine/math/hellinger.h"
#include "engine/math/jsd.h"
#include "engine/math/kl_divergence.h"
#include "engine/math/psi.h"
#include "engine/math/wasserstein.h"

namespace murv::math {
namespace {

using Counts = std::vector<uint64_t>;

// Two count vectors with their totals.
struct Pair {
  Counts p;
  Counts q;
  uint64_t t_p;
  uint64_t t_q;
};

TEST(JsdTest, HandComputedValues) {
  struct Case {
    const char* name;
    Pair in;
    double expected;
  } cases[] = {
      {"equal proportions", {{1, 2}, {2, 4}, 3, 6}, 0.0},
      {"disjoint supports", {{1, 0}, {0, 1}, 1, 1}, 1.0},
      {"empty side against full side", {{0, 0}, {1, 3}, 0, 4}, 0.5},
      {"full side against empty side", {{1, 3}, {0, 0}, 4, 0}, 0.5},
      {"both empty", {{0, 0}, {0, 0}, 0, 0}, 0.0},
      {"empty vectors", {{}, {}, 5, 5}, 0.0},
      // M = (0.75, 0.25): 0.5 * (0.5 log2(2/3) + 0.5) + 0.5 * log2(4/3).
      {"partial overlap", {{1, 1}, {1, 0}, 2, 1}, 0.31127812445913283},
      // Totals below the cell sums (corrupt input) would give 4: clamped.
      {"clamped to one", {{4, 0}, {0, 4}, 1, 1}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(jsd(c.in.p, c.in.q, c.in.t_p, c.in.t_q), c.expected, 1e-14) << c.name;
  }
  // The exact values matter for "no change" and "nothing in common".
  EXPECT_EQ(jsd(Counts{1, 2}, Counts{2, 4}, 3, 6), 0.0);
  EXPECT_EQ(jsd(Counts{1, 0}, Counts{0, 1}, 1, 1), 1.0);
}

TEST(KlDivergenceTest, SmoothingKeepsValuesFinite) {
  // q is empty where p has mass: Q~_1 = 1e-10 / (2 + 2e-10), so the second
  // term is about 0.5 * log2(1e10); the first is 0.5 * log2(0.5) = -0.5.
  const double kl = kl_divergence(Counts{1, 1}, Counts{2, 0}, 2, 2);
  EXPECT_TRUE(std::isfinite(kl));
  EXPECT_NEAR(kl, -0.5 + 0.5 * std::log2(1e10), 1e-6);

  // Totals are taken as given: half of p's values are unknown, so P = 0.5
  // against Q~ = 1 and the divergence is negative (not clamped).
  EXPECT_NEAR(kl_divergence(Counts{1}, Counts{1}, 2, 1), -0.5, 1e-9);

  // (3/4, 1/4) against (1/4, 3/4): 0.5 log2 3 each way.
  EXPECT_NEAR(kl_divergence(Counts{3, 1}, Counts{1, 3}, 4, 4), 0.5 * std::log2(3.0), 1e-9);
  EXPECT_NEAR(psi(Counts{3, 1}, Counts{1, 3}, 4, 4), std::log2(3.0), 1e-9);
}

TEST(KlDivergenceTest, SelfDivergenceIsOnlySmoothing) {
  // With an empty bin the smoothing moves mass onto it: against itself
  // (1, 0) gives log2((1 + 2e-10) / (1 + 1e-10)), about 1e-10 / ln 2 bits.
  const Counts v{1, 0};
  const double kl = kl_divergence(v, v, 1, 1);
  EXPECT_GT(kl, 0.0);
  EXPECT_NEAR(kl, 1e-10 / std::log(2.0), 1e-14);
  const double p = psi(v, v, 1, 1);
  EXPECT_GT(p, 0.0);
  EXPECT_NEAR(p, 2e-10 / std::log(2.0), 1e-14);

  const Counts w{5, 0, 3, 0, 2};
  EXPECT_GT(kl_divergence(w, w, 10, 10), 0.0);
  EXPECT_LT(kl_divergence(w, w, 10, 10), 1e-9);
  EXPECT_GT(psi(w, w, 10, 10), 0.0);
  EXPECT_LT(psi(w, w, 10, 10), 1e-9);
}

TEST(KlDivergenceTest, ZeroTotalGivesZero) {
  const Pair cases[] = {
      {{1, 2}, {3, 4}, 0, 7},
      {{1, 2}, {3, 4}, 3, 0},
      {{0, 0}, {0, 0}, 0, 0},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(kl_divergence(c.p, c.q, c.t_p, c.t_q), 0.0);
    EXPECT_EQ(psi(c.p, c.q, c.t_p, c.t_q), 0.0);
  }
}

TEST(EntropyTest, CountsOverPassedTotal) {
  struct Case {
    Counts counts;
    uint64_t total;
    double expected;
  } cases[] = {
      {{1, 1}, 2, 1.0},
      {{1, 1, 2}, 4, 1.5},
      {{2, 2}, 8, 1.0},  // half unknown: two terms of 0.25 * 2
      {{4}, 4, 0.0},
      {{}, 0, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(entropy(c.counts, c.total), c.expected);

  // Zero total is +0; a positive total over no counted values is -0, matching
  // the stored entropy of a distribution whose values are all unknown.
  EXPECT_FALSE(std::signbit(entropy(Counts{0, 0}, 0)));
  EXPECT_TRUE(std::signbit(entropy(Counts{0, 0}, 3)));
}

TEST(HellingerTest, HandComputedValues) {
  struct Case {
    const char* name;
    Pair in;
    double expected;
  } cases[] = {
      {"disjoint", {{1, 0}, {0, 1}, 1, 1}, 1.0},
      {"equal proportions", {{1, 3}, {2, 6}, 4, 8}, 0.0},
      {"non-empty against empty", {{1, 3}, {0, 0}, 4, 0}, 1.0},
      {"empty against non-empty", {{0, 0}, {1, 3}, 0, 4}, 1.0},
      {"both empty", {{0, 0}, {0, 0}, 0, 0}, 0.0},
      // sqrt(1 - BC) with Bhattacharyya coefficient sqrt(0.5).
      {"partial overlap", {{1, 1}, {1, 0}, 2, 1}, std::sqrt(1.0 - std::sqrt(0.5))},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(hellinger(c.in.p, c.in.q, c.in.t_p, c.in.t_q), c.expected, 1e-14) << c.name;
  }
}

TEST(WassersteinTest, HandComputedValues) {
  struct Case {
    const char* name;
    Pair in;
    double min, max;
    uint64_t bins;
    double expected;
  } cases[] = {
      // Mass at both ends of 4 bins of width 2: (4 - 1) * 2.
      {"mass at both ends", {{5, 0, 0, 0}, {0, 0, 0, 3}, 5, 3}, 0.0, 8.0, 4, 6.0},
      {"reversed", {{0, 0, 0, 3}, {5, 0, 0, 0}, 3, 5}, 0.0, 8.0, 4, 6.0},
      {"same shape", {{1, 2, 1}, {2, 4, 2}, 4, 8}, -1.0, 1.0, 3, 0.0},
      // CDFs (0.5, 1) and (1, 1), bin width 0.5.
      {"half a bin apart", {{1, 1}, {2, 0}, 2, 2}, 0.0, 1.0, 2, 0.25},
      {"empty vectors", {{}, {}, 1, 1}, 0.0, 1.0, 0, 0.0},
      {"zero total", {{1, 0}, {0, 0}, 1, 0}, 0.0, 1.0, 2, 0.0},
      {"zero bins", {{1, 0}, {0, 1}, 1, 1}, 0.0, 1.0, 0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(wasserstein(c.in.p, c.in.q, c.in.t_p, c.in.t_q, c.min, c.max, c.bins),
                c.expected, 1e-12)
        << c.name;
  }
}

TEST(MeasuresTest, LengthMismatchIsAnError) {
  using Measure = std::function<double(const Counts&, const Counts&)>;
  const std::pair<const char*, Measure> measures[] = {
      {"kl_divergence", [](auto& p, auto& q) { return kl_divergence(p, q, 1, 1); }},
      {"jsd", [](auto& p, auto& q) { return jsd(p, q, 1, 1); }},
      {"psi", [](auto& p, auto& q) { return psi(p, q, 1, 1); }},
      {"hellinger", [](auto& p, auto& q) { return hellinger(p, q, 1, 1); }},
      {"wasserstein", [](auto& p, auto& q) { return wasserstein(p, q, 1, 1, 0.0, 1.0, 2); }},
      // Checked before the zero-total shortcuts.
      {"jsd with zero totals", [](auto& p, auto& q) { return jsd(p, q, 0, 0); }},
      {"kl with zero totals", [](auto& p, auto& q) { return kl_divergence(p, q, 0, 0); }},
  };
  for (const auto& [name, measure] : measures) {
    for (const auto& [p, q] : {std::pair<Counts, Counts>{{1}, {1, 0}}, {{1, 0}, {}}}) {
      try {
        measure(p, q);
        ADD_FAILURE() << name << " accepted lengths " << p.size() << " and " << q.size();
      } catch (const EngineError& e) {
        EXPECT_EQ(e.full(), "vector lengths must match") << name;
      }
    }
  }
}

}  // namespace
}  // namespace murv::math
