/*
 * Tests compare_reprs on hand-built histogram and categorical representations against hand-worked
 * numbers, then execute_compare on a fixture database and the QueryCache behind it. hist and cats
 * build representations whose total is the sum of the counts, plus the unknown values for cats.
 * CompareDbTest stores x (continuous, two bins) and y (categories a, b) with counts 3/1 at EU and
 * 1/3 at US. It routes every comparison through one engine's cache, so hits, misses and size can
 * be counted. The last test drives QueryCache directly to check its least-recently-used eviction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "engine/query/compare.h"
#include "query_fixture.h"

namespace murv::query {
namespace {

core::DistributionRepr hist(double min, double max, std::vector<uint64_t> counts) {
  const uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
  return {core::DistributionRepr::Histogram{min, max, std::move(counts), total}};
}

core::DistributionRepr cats(std::vector<std::string> names, std::vector<uint64_t> counts,
                            uint64_t unknown = 0) {
  // Seeding the sum with unknown makes the total count unknown values as samples.
  const uint64_t total = std::accumulate(counts.begin(), counts.end(), unknown);
  return {core::DistributionRepr::Categorical{std::move(names), std::move(counts), unknown, total}};
}

using testing::error_of;

TEST(CompareReprs, SelfComparisonIsZero) {
  // One histogram and one categorical with an unknown bucket; comparing either to itself must give
  // zero on every measure.
  for (const auto& r : {hist(0, 10, {3, 0, 5, 2}), cats({"a", "b", "c"}, {4, 1, 0}, 2)}) {
    const CompareResult c = compare_reprs(r, r);
    EXPECT_EQ(c.jsd, 0.0);
    EXPECT_EQ(c.hellinger, 0.0);
    EXPECT_NEAR(c.kl_ab, 0.0, 1e-8);
    EXPECT_NEAR(c.kl_ba, 0.0, 1e-8);
    EXPECT_NEAR(c.psi, 0.0, 1e-8);
    EXPECT_EQ(c.entropy_a, c.entropy_b);
    if (r.histogram()) {
      EXPECT_EQ(c.wasserstein, 0.0);
      // Histogram results carry no movers; categorical ones list categories with zero shift.
      EXPECT_TRUE(c.top_movers.empty());
    } else {
      EXPECT_FALSE(c.wasserstein.has_value());
      for (const auto& m : c.top_movers) EXPECT_EQ(m.shift, 0.0);
    }
  }
}

TEST(CompareReprs, HistogramsMeetOnTheUnionRangeWithTheLargerBinCount) {
  // A: [0, 10] in 10 bins, all 10 values in [0, 1). B: [5, 20] in 30 bins,
  // all 4 values in [19.5, 20]. Common: [0, 20] in 30 bins of width 2/3, so
  // A splits 7 / 3 over the first two bins and B lands in the last.
  std::vector<uint64_t> b(30, 0);
  // Only B's last bin, [19.5, 20], holds values.
  b[29] = 4;
  const CompareResult c = compare_reprs(hist(0, 10, {10, 0, 0, 0, 0, 0, 0, 0, 0, 0}), hist(5, 20, b));
  EXPECT_EQ(c.samples_a, 10u);
  EXPECT_EQ(c.samples_b, 4u);
  EXPECT_NEAR(c.jsd, 1.0, 1e-12);
  EXPECT_NEAR(c.hellinger, 1.0, 1e-12);
  // Cumulative gap 0.7 in bin 0, 1 in bins 1..28, 0 in bin 29.
  ASSERT_TRUE(c.wasserstein.has_value());
  // Sum of cumulative gaps times bin width: (0.7 + 28 + 0) * 20/30 ≈ 19.13.
  EXPECT_NEAR(*c.wasserstein, 28.7 * 20.0 / 30.0, 1e-9);
  // A's rebinned split is 0.7 / 0.3; B sits in one bin, so its entropy is 0.
  EXPECT_NEAR(c.entropy_a, -(0.7 * std::log2(0.7) + 0.3 * std::log2(0.3)), 1e-12);
  EXPECT_EQ(c.entropy_b, 0.0);
}

TEST(CompareReprs, TopMoversByMagnitudeWithTiesInNameOrder) {
  // A: b=1, a=1. B: a=3, c=1. Shifts: a +0.25, b -0.5, c +0.25.
  const CompareResult c = compare_reprs(cats({"b", "a"}, {1, 1}), cats({"a", "c"}, {3, 1}));
  ASSERT_EQ(c.top_movers.size(), 3u);
  // The values read as category, share in A, share in B, shift (B minus A) and contribution; b
  // gives 0.5 * log2(0.5 / 0.25) / 2 = 0.25.
  EXPECT_EQ(c.top_movers[0], (CategoryShift{"b", 0.5, 0.0, -0.5, 0.25}));
  // a and c tie at magnitude 0.25, and a comes first by name.
  EXPECT_EQ(c.top_movers[1].category, "a");
  EXPECT_EQ(c.top_movers[1].shift, 0.25);
  // For a, p = 0.5, q = 0.75 and m = 0.625, so (0.5 log2 0.8 + 0.75 log2 1.2) / 2.
  EXPECT_NEAR(c.top_movers[1].contribution, 0.018155878465832095, 1e-15);
  EXPECT_EQ(c.top_movers[2], (CategoryShift{"c", 0.0, 0.25, 0.25, 0.125}));
  // The three contributions 0.25 + 0.0181559 + 0.125 add up to the JSD.
  EXPECT_NEAR(c.jsd, 0.3931558784658321, 1e-15);
  EXPECT_FALSE(c.wasserstein.has_value());
}

TEST(CompareReprs, UnknownValuesAreACategory) {
  // A: a 1, b 1 and 2 unknown (0.25 / 0.25 / 0.5) against B: a 1, b 1.
  const CompareResult c = compare_reprs(cats({"a", "b"}, {1, 1}, 2), cats({"a", "b"}, {1, 1}));
  EXPECT_EQ(c.samples_a, 4u);
  // Shares 0.25, 0.25, 0.5 give 0.5 + 0.5 + 0.5 = 1.5 bits.
  EXPECT_DOUBLE_EQ(c.entropy_a, 1.5);
  ASSERT_EQ(c.top_movers.size(), 3u);
  EXPECT_EQ(c.top_movers[0].category, "unknown");
  EXPECT_EQ(c.top_movers[0].proportion_a, 0.5);
  EXPECT_EQ(c.top_movers[0].shift, -0.5);
  EXPECT_EQ(c.top_movers[1].proportion_a, 0.25);
  // M = (3/8, 3/8, 1/4): (0.5 log2(2/3) + 0.5 + log2(4/3)) / 2.
  EXPECT_NEAR(c.jsd, (0.5 * std::log2(2.0 / 3.0) + 0.5 + std::log2(4.0 / 3.0)) / 2, 1e-15);
  EXPECT_GT(c.kl_ab, 0.0);
  EXPECT_GT(c.kl_ba, 0.0);

  // Unknown values join a stored category of that name.
  const CompareResult merged = compare_reprs(cats({"a", "unknown"}, {2, 1}, 1), cats({"a", "unknown"}, {2, 2}));
  // A becomes a 2, unknown 2, the same as B, so there are only two movers and the JSD is 0.
  ASSERT_EQ(merged.top_movers.size(), 2u);
  EXPECT_EQ(merged.jsd, 0.0);

  // Without unknown values on either side there is no such category.
  const CompareResult plain = compare_reprs(cats({"a", "b"}, {3, 1}), cats({"a", "b"}, {1, 3}));
  EXPECT_EQ(plain.top_movers.size(), 2u);
}

TEST(CompareReprs, EmptyAgainstNonEmpty) {
  const std::vector<std::pair<core::DistributionRepr, core::DistributionRepr>> pairs = {
      {hist(0, 10, {0, 0}), hist(0, 10, {2, 2})},
      {cats({"a", "b"}, {0, 0}), cats({"a", "b"}, {2, 2})},
  };
  for (const auto& [empty, full] : pairs) {
    const CompareResult c = compare_reprs(empty, full);
    // All of B's mass sits where A has none: KL(B‖M) is 1 bit and A contributes 0, so the JSD is
    // 0.5.
    EXPECT_DOUBLE_EQ(c.jsd, 0.5);
    EXPECT_EQ(c.hellinger, 1.0);
    // With an empty side, KL and PSI are reported as 0 rather than as infinite.
    EXPECT_EQ(c.kl_ab, 0.0);
    EXPECT_EQ(c.kl_ba, 0.0);
    EXPECT_EQ(c.psi, 0.0);
    EXPECT_EQ(c.entropy_a, 0.0);
    // B splits 2 / 2, which is one bit.
    EXPECT_EQ(c.entropy_b, 1.0);
    // With an empty side the interval collapses to the point estimate.
    EXPECT_EQ(c.ci_low, c.jsd);
    EXPECT_EQ(c.ci_high, c.jsd);
    EXPECT_FALSE(c.sufficient_samples);
    if (empty.histogram()) {
      EXPECT_EQ(c.wasserstein, 0.0);
    } else {
      // Both of B's categories moved, so both are listed.
      EXPECT_EQ(c.top_movers.size(), 2u);
    }
  }
  // Both empty: nothing moved.
  EXPECT_TRUE(compare_reprs(cats({"a"}, {0}), cats({"a"}, {0})).top_movers.empty());
}

TEST(CompareReprs, IntervalAndSampleSufficiency) {
  // jsd of (0.75, 0.25) against (0.25, 0.75); n = 4 * 4 / 8 = 2.
  const CompareResult c = compare_reprs(cats({"a", "b"}, {3, 1}), cats({"a", "b"}, {1, 3}));
  EXPECT_NEAR(c.jsd, 0.18872187554086717, 1e-15);
  // The lower bound stops at 0, and the interval is wide because n is only 2.
  EXPECT_EQ(c.ci_low, 0.0);
  EXPECT_NEAR(c.ci_high, 0.7310187212546694, 1e-15);

  // Sufficiency needs at least 30 samples on each side: 29 on either side fails, and so does an
  // empty side.
  const struct {
    uint64_t a, b;
    bool sufficient;
  } cases[] = {{29, 30, false}, {30, 29, false}, {30, 30, true}, {0, 30, false}};
  for (const auto& s : cases) {
    const CompareResult r = compare_reprs(cats({"a"}, {s.a}), cats({"a"}, {s.b}));
    EXPECT_EQ(r.sufficient_samples, s.sufficient) << s.a << " vs " << s.b;
  }
}

TEST(CompareReprs, Failures) {
  // A histogram cannot be compared with a categorical, in either order.
  EXPECT_EQ(error_of([] { compare_reprs(hist(0, 1, {1}), cats({"a"}, {1})); }),
            "type mismatch for compare");
  EXPECT_EQ(error_of([] { compare_reprs(cats({"a"}, {1}), hist(0, 1, {1})); }),
            "type mismatch for compare");
  // Histograms with no bins cannot be rebinned, and A is reported first.
  EXPECT_EQ(error_of([] { compare_reprs(hist(0, 1, {}), hist(0, 1, {})); }), "failed to rebin A");
}

class CompareDbTest : public testing::QueryDbTest {
 protected:
  void SetUp() override {
    QueryDbTest::SetUp();
    // x is continuous with two bins and y has categories a, b; both get EU 3/1 and US 1/3.
    cont("x", 2);
    cat("y", {"a", "b"});
    for (const char* v : {"x", "y"}) {
      add(v, {{"region", "EU"}}, {3, 1});
      add(v, {{"region", "US"}}, {1, 3});
    }
  }
  CompareResult cmp(QueryEngine& engine, const Slice& a, const Slice& b, const std::string& variable = "x") {
    // Every call shares the engine's cache, so the tests below can count hits.
    return execute_compare(*db_, *engine.cache, variable, a, b);
  }
  QueryEngine engine_;
};

TEST_F(CompareDbTest, VariableAndMissingSlice) {
  // Only the continuous x has a Wasserstein distance.
  EXPECT_TRUE(cmp(engine_, {{"region", "EU"}}, {{"region", "US"}}).wasserstein.has_value());
  EXPECT_FALSE(cmp(engine_, {{"region", "EU"}}, {{"region", "US"}}, "y").wasserstein.has_value());
  EXPECT_EQ(error_of([&] { cmp(engine_, {{"region", "EU"}}, {{"region", "FR"}}); }),
            R"(distribution not found for variable 'x' and dimensions {"region": "FR"})");
}

TEST_F(CompareDbTest, CacheHitAndMissAfterNewCounts) {
  const CompareResult first = cmp(engine_, {{"region", "EU"}}, {{"region", "US"}});
  // The first call misses and stores one entry.
  EXPECT_EQ(engine_.cache->size(), 1u);
  EXPECT_EQ(engine_.cache->hits(), 0u);
  EXPECT_EQ(cmp(engine_, {{"region", "EU"}}, {{"region", "US"}}), first);
  EXPECT_EQ(engine_.cache->hits(), 1u);
  // The other direction is another key.
  cmp(engine_, {{"region", "US"}}, {{"region", "EU"}});
  EXPECT_EQ(engine_.cache->hits(), 1u);
  EXPECT_EQ(engine_.cache->size(), 2u);

  // EU becomes 3/5 with 8 samples. The new result gets its own entry, so the count reaches three
  // and the old entry is not hit.
  add("x", {{"region", "EU"}}, {0, 4});
  const CompareResult after = cmp(engine_, {{"region", "EU"}}, {{"region", "US"}});
  EXPECT_EQ(engine_.cache->hits(), 1u);
  EXPECT_EQ(engine_.cache->size(), 3u);
  EXPECT_NE(after.jsd, first.jsd);
  EXPECT_EQ(after.samples_a, 8u);
}

TEST_F(CompareDbTest, NewCountsInALaterAggregateMemberAreNotServedStale) {
  add("x", {{"region", "FR"}, {"month", "1"}}, {3, 1});
  add("x", {{"region", "FR"}, {"month", "2"}}, {3, 1});
  const CompareResult before = cmp(engine_, {{"region", "FR"}}, {{"region", "US"}});
  EXPECT_EQ(before.samples_a, 8u);

  // Only the second member changes; the aggregate keeps the first's identity.
  add("x", {{"region", "FR"}, {"month", "2"}}, {0, 8});
  const CompareResult after = cmp(engine_, {{"region", "FR"}}, {{"region", "US"}});
  // FR months give 4 + (4 + 8) = 16.
  EXPECT_EQ(after.samples_a, 16u);
  EXPECT_NE(after.jsd, before.jsd);
  QueryEngine fresh;
  EXPECT_EQ(after, cmp(fresh, {{"region", "FR"}}, {{"region", "US"}}));
  // No call here was a hit, since the change to month 2 kept the cached aggregate from being
  // reused.
  EXPECT_EQ(engine_.cache->hits(), 0u);

  // A new member appears in the next comparison.
  add("x", {{"region", "FR"}, {"month", "3"}}, {1, 1});
  // 4 + 12 + 2 = 18.
  EXPECT_EQ(cmp(engine_, {{"region", "FR"}}, {{"region", "US"}}).samples_a, 18u);

  // An exact hit on the first member is not the aggregate.
  const CompareResult exact = cmp(engine_, {{"region", "FR"}, {"month", "1"}}, {{"region", "US"}});
  EXPECT_EQ(exact.samples_a, 4u);
}

TEST(QueryCacheTest, EvictsTheLeastRecentlyUsed) {
  // Capacity 2.
  QueryCache cache(2);
  // Keys differ only in dist_a_id.
  auto key = [](uint64_t id) {
    CompareCacheKey k;
    k.dist_a_id = id;
    return k;
  };
  auto result = [](double jsd) {
    CompareResult r;
    r.jsd = jsd;
    return r;
  };
  cache.put_compare(key(1), result(0.1));
  cache.put_compare(key(2), result(0.2));
  EXPECT_EQ(cache.get_compare(key(1))->jsd, 0.1);  // 1 is now the most recent
  cache.put_compare(key(3), result(0.3));          // evicts 2
  EXPECT_FALSE(cache.get_compare(key(2)).has_value());
  EXPECT_EQ(cache.get_compare(key(3))->jsd, 0.3);
  cache.put_compare(key(1), result(0.5));  // replaces in place
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get_compare(key(1))->jsd, 0.5);

  // Aggregated and exact sides never share a key.
  CompareCacheKey agg = key(1);
  agg.a_aggregated = true;
  EXPECT_FALSE(cache.get_compare(agg).has_value());
}

}  // namespace
}  // namespace murv::query
