// execute_compare against a plain recomputation on random categorical data,
// aggregated over months and with unknown values as a category.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "engine/query/compare.h"
#include "query_fixture.h"

namespace murv::query {
namespace {

// Reference values for the four measures the test checks.
struct Plain {
  double jsd = 0, hellinger = 0, entropy_a = 0, entropy_b = 0;
};

// Straight from the definitions, natural logarithms converted to bits.
Plain plain_measures(const std::map<std::string, std::pair<uint64_t, uint64_t>>& counts, uint64_t ta,
                     uint64_t tb) {
  // For each category, p and q are the two sides' shares and m is their mean. JSD averages the two
  // KL divergences to m, each in bits, and the last sum collects (√p − √q)² for Hellinger.
  Plain out;
  double kl_am = 0, kl_bm = 0, bc = 0;
  for (const auto& [name, ab] : counts) {
    // An empty side gets all-zero shares instead of dividing by zero.
    const double p = ta ? double(ab.first) / double(ta) : 0.0;
    const double q = tb ? double(ab.second) / double(tb) : 0.0;
    const double m = (p + q) / 2;
    if (p > 0) kl_am += p * std::log(p / m) / std::log(2.0);
    if (q > 0) kl_bm += q * std::log(q / m) / std::log(2.0);
    if (p > 0) out.entropy_a -= p * std::log(p) / std::log(2.0);
    if (q > 0) out.entropy_b -= q * std::log(q) / std::log(2.0);
    bc += (std::sqrt(p) - std::sqrt(q)) * (std::sqrt(p) - std::sqrt(q));
  }
  out.jsd = std::clamp((kl_am + kl_bm) / 2, 0.0, 1.0);
  // With one side empty Hellinger is 1, and with both empty it is 0; e.g. ta = 0, tb = 7 gives
  // 1.0.
  out.hellinger = ta && tb ? std::sqrt(bc / 2) : (ta || tb ? 1.0 : 0.0);
  return out;
}

class CompareRandomTest : public testing::QueryDbTest {};

TEST_F(CompareRandomTest, MatchesPlainComputation) {
  const std::vector<std::string> categories = {"k", "b", "x", "a", "m", "c"};
  cat("v", categories);
  // A fixed seed, so every run draws the same counts.
  std::mt19937_64 rng(20240611);
  // 6 regions by 3 months make 18 stored distributions; queries name only the region, so each side
  // aggregates its three months.
  const int regions = 6, months = 3;
  // region -> per category count, unknown
  std::vector<std::vector<uint64_t>> sums(regions, std::vector<uint64_t>(categories.size(), 0));
  std::vector<uint64_t> unknown(regions, 0);
  for (int r = 0; r < regions; ++r) {
    for (int m = 0; m < months; ++m) {
      std::vector<uint64_t> counts(categories.size());
      // One draw in three gives 0; otherwise the count is 0 to 999.
      for (auto& c : counts) c = rng() % 3 == 0 ? 0 : rng() % 1000;  // many zeros
      // About half the months carry 0 to 49 unknown values.
      const uint64_t unk = rng() % 2 ? rng() % 50 : 0;
      for (size_t i = 0; i < counts.size(); ++i) sums[r][i] += counts[i];
      unknown[r] += unk;
      add("v", {{"region", "r" + std::to_string(r)}, {"month", std::to_string(m)}}, counts, unk);
    }
  }
  QueryCache cache;
  for (int a = 0; a < regions; ++a) {
    // All 36 ordered pairs, each region against itself included.
    for (int b = 0; b < regions; ++b) {
      const CompareResult got =
          execute_compare(*db_, cache, "v", {{"region", "r" + std::to_string(a)}}, {{"region", "r" + std::to_string(b)}});
      std::map<std::string, std::pair<uint64_t, uint64_t>> by_name;
      // Unknown values are samples, so each total starts from them.
      uint64_t ta = unknown[a], tb = unknown[b];
      for (size_t i = 0; i < categories.size(); ++i) {
        by_name[categories[i]] = {sums[a][i], sums[b][i]};
        ta += sums[a][i];
        tb += sums[b][i];
      }
      // Unknown values are one more category once either side has any.
      if (unknown[a] > 0 || unknown[b] > 0) by_name["unknown"] = {unknown[a], unknown[b]};
      const Plain want = plain_measures(by_name, ta, tb);
      SCOPED_TRACE("r" + std::to_string(a) + " vs r" + std::to_string(b));
      EXPECT_EQ(got.samples_a, ta);
      EXPECT_EQ(got.samples_b, tb);
      EXPECT_NEAR(got.jsd, want.jsd, 1e-12);
      EXPECT_NEAR(got.hellinger, want.hellinger, 1e-12);
      EXPECT_NEAR(got.entropy_a, want.entropy_a, 1e-12);
      EXPECT_NEAR(got.entropy_b, want.entropy_b, 1e-12);
      // Contributions must add up to the JSD and shares to 1 on each side, which needs every
      // category with data, unknown included, among the movers.
      double contributions = 0, share_a = 0, share_b = 0;
      for (const auto& m : got.top_movers) {
        contributions += m.contribution;
        share_a += m.proportion_a;
        share_b += m.proportion_b;
      }
      EXPECT_NEAR(contributions, want.jsd, 1e-12);
      // Every value is in some category, so divergences cannot go negative.
      EXPECT_NEAR(share_a, 1.0, 1e-12);
      EXPECT_NEAR(share_b, 1.0, 1e-12);
      // A small negative slack absorbs floating-point rounding.
      EXPECT_GE(got.kl_ab, -1e-9);
      EXPECT_GE(got.kl_ba, -1e-9);
    }
  }
}

}  // namespace
}  // namespace murv::query
