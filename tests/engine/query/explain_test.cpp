/*
 * Tests how explanations of the difference between two slices are built. rank_contributions sorts
 * contributions by jsd and gives each a share of the total. execute_explain goes through the
 * defined variables, resolving each one's distribution for both slices, and returns them ranked
 * with entropies, sample counts, top movers and, when asked, p-values. The ExplainTest fixture
 * runs execute_explain against the fixture database and the engine's cache.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/query/explain.h"
#include "query_fixture.h"

namespace murv::query {
namespace {

using testing::error_of;

// Sets only the name and jsd, so every other field keeps its default value, as the ranking input
// expects.
VariableContribution vc(const char* name, double jsd) {
  VariableContribution c;
  c.variable = name;
  c.jsd = jsd;
  return c;
}

TEST(RankContributions, SharesAndStableOrder) {
  std::vector<VariableContribution> v = {vc("x", 0.1), vc("y", 0.3), vc("z", 0.1)};
  // The total is 0.1 + 0.3 + 0.1 = 0.5, so y gets 0.3 / 0.5 = 0.6 and x and z get 0.2 each.
  // Sorting is descending by jsd, and the tie between x and z keeps their input order.
  EXPECT_DOUBLE_EQ(rank_contributions(v), 0.5);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].variable, "y");
  EXPECT_EQ(v[1].variable, "x");
  EXPECT_EQ(v[2].variable, "z");
  EXPECT_DOUBLE_EQ(v[0].contribution, 0.6);
  EXPECT_DOUBLE_EQ(v[1].contribution, 0.2);
  EXPECT_DOUBLE_EQ(v[2].contribution, 0.2);

  std::vector<VariableContribution> zero = {vc("x", 0.0), vc("y", 0.0)};
  // With a zero total no shares are divided out: the order stays as given and every contribution
  // stays 0.
  EXPECT_EQ(rank_contributions(zero), 0.0);
  EXPECT_EQ(zero[0].variable, "x");
  EXPECT_EQ(zero[0].contribution, 0.0);
}

class ExplainTest : public testing::QueryDbTest {
 protected:
  // Default options run no statistical tests, so p_value and p_adjusted stay empty (checked
  // below).
  ExplainResult expl(const Slice& a, const Slice& b, ExplainOptions options = {}) {
    return execute_explain(*db_, *engine_.cache, a, b, options);
  }
  QueryEngine engine_;
};

const Slice kEu{{"region", "EU"}};
const Slice kUs{{"region", "US"}};

TEST_F(ExplainTest, RanksEveryVariable) {
  // With no variables defined the result is empty rather than an error.
  EXPECT_EQ(expl(kEu, kUs).contributions.size(), 0u);

  cat("x", {"a", "b"});  // jsd 1
  cont("y", 2);          // jsd 0
  cat("z", {"a", "b"});  // jsd d
  add("x", {{"region", "EU"}}, {1, 0});
  add("x", {{"region", "US"}}, {0, 1});
  add("y", {{"region", "EU"}}, {1, 1});
  add("y", {{"region", "US"}}, {2, 2});
  add("z", {{"region", "EU"}}, {3, 1});
  add("z", {{"region", "US"}}, {1, 3});

  const ExplainResult r = expl(kEu, kUs);
  // d is the jsd of z between EU {3, 1} and US {1, 3}. The total is the sum of the three jsds, 1 +
  // 0 + d.
  const double d = 0.18872187554086717;
  EXPECT_NEAR(r.total, 1.0 + d, 1e-15);
  ASSERT_EQ(r.contributions.size(), 3u);
  EXPECT_EQ(r.contributions[0].variable, "x");
  EXPECT_EQ(r.contributions[1].variable, "z");
  EXPECT_EQ(r.contributions[2].variable, "y");
  EXPECT_NEAR(r.contributions[0].contribution, 1.0 / (1.0 + d), 1e-15);
  EXPECT_NEAR(r.contributions[1].contribution, d / (1.0 + d), 1e-15);
  EXPECT_EQ(r.contributions[2].contribution, 0.0);
  // x moved in both categories, so it has two movers; y, with jsd 0, has none.
  EXPECT_EQ(r.contributions[0].top_movers.size(), 2u);
  EXPECT_TRUE(r.contributions[2].top_movers.empty());
  // x in EU puts all its mass on "a", giving entropy 0; y in US is {2, 2} over two bins, which is
  // 1 bit.
  EXPECT_EQ(r.contributions[0].entropy_a, 0.0);
  EXPECT_DOUBLE_EQ(r.contributions[2].entropy_b, 1.0);

  // samples_a for z is the EU count 3 + 1.
  EXPECT_EQ(r.contributions[1].samples_a, 4u);
  EXPECT_FALSE(r.contributions[0].p_adjusted.has_value());

  // Comparing a slice with itself makes every jsd 0, which goes through the zero-total branch of
  // the ranking.
  const ExplainResult same = expl(kEu, kEu);
  EXPECT_EQ(same.total, 0.0);
  for (const auto& c : same.contributions) {
    EXPECT_EQ(c.jsd, 0.0);
    EXPECT_EQ(c.contribution, 0.0);
  }

  // x and z both have chi-squared 2 on one degree of freedom (p = erfc(1));
  // y has 0 (p = 1). Benjamini-Hochberg over the three: min(3p/2, 3p) for
  // the two equal ones, 1 for y.
  const ExplainResult tested = expl(kEu, kUs, {.with_tests = true});
  const double p = std::erfc(1.0);
  ASSERT_EQ(tested.contributions.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_NEAR(*tested.contributions[i].p_value, p, 1e-14);
    EXPECT_NEAR(*tested.contributions[i].p_adjusted, 1.5 * p, 1e-14);
  }
  EXPECT_EQ(*tested.contributions[2].p_value, 1.0);
  EXPECT_EQ(*tested.contributions[2].p_adjusted, 1.0);
}

// x resolves for both slices but y has no US distribution. The whole explain then fails with that
// lookup's error instead of skipping y.
TEST_F(ExplainTest, FailsWhenALaterVariableLacksTheSlice) {
  cat("x", {"a"});
  cat("y", {"a"});
  add("x", {{"region", "EU"}}, {1});
  add("x", {{"region", "US"}}, {1});
  add("y", {{"region", "EU"}}, {1});
  EXPECT_EQ(error_of([&] { expl(kEu, kUs); }),
            R"(distribution not found for variable 'y' and dimensions {"region": "US"})");
}

}  // namespace
}  // namespace murv::query
