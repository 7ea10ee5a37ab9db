#include <gtest/gtest.h>

#include "engine/query/explain.h"
#include "query_fixture.h"

namespace murv::query {
namespace {

using testing::error_of;

TEST(RankContributions, SharesAndStableOrder) {
  std::vector<VariableContribution> v = {{"x", {}, 0.1, 0, 0, 0}, {"y", {}, 0.3, 0, 0, 0}, {"z", {}, 0.1, 0, 0, 0}};
  EXPECT_DOUBLE_EQ(rank_contributions(v), 0.5);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].variable, "y");
  EXPECT_EQ(v[1].variable, "x");
  EXPECT_EQ(v[2].variable, "z");
  EXPECT_DOUBLE_EQ(v[0].contribution, 0.6);
  EXPECT_DOUBLE_EQ(v[1].contribution, 0.2);
  EXPECT_DOUBLE_EQ(v[2].contribution, 0.2);

  std::vector<VariableContribution> zero = {{"x", {}, 0.0, 0, 0, 0}, {"y", {}, 0.0, 0, 0, 0}};
  EXPECT_EQ(rank_contributions(zero), 0.0);
  EXPECT_EQ(zero[0].variable, "x");
  EXPECT_EQ(zero[0].contribution, 0.0);
}

using ExplainTest = testing::QueryDbTest;

TEST_F(ExplainTest, RanksEveryVariable) {
  QueryEngine engine;
  EXPECT_EQ(explain(engine, *db_, "region:EU", "region:US").contributions.size(), 0u);

  cat("x", {"a", "b"});  // jsd 1
  cont("y", 2);          // jsd 0
  cat("z", {"a", "b"});  // jsd d
  add("x", {{"region", "EU"}}, {1, 0});
  add("x", {{"region", "US"}}, {0, 1});
  add("y", {{"region", "EU"}}, {1, 1});
  add("y", {{"region", "US"}}, {2, 2});
  add("z", {{"region", "EU"}}, {3, 1});
  add("z", {{"region", "US"}}, {1, 3});

  // A variable segment changes nothing.
  const ExplainResult r = explain(engine, *db_, "variable:y/region:EU", "region:US");
  const double d = 0.18872187554086717;
  EXPECT_NEAR(r.total, 1.0 + d, 1e-15);
  ASSERT_EQ(r.contributions.size(), 3u);
  EXPECT_EQ(r.contributions[0].variable, "x");
  EXPECT_EQ(r.contributions[1].variable, "z");
  EXPECT_EQ(r.contributions[2].variable, "y");
  EXPECT_NEAR(r.contributions[0].contribution, 1.0 / (1.0 + d), 1e-15);
  EXPECT_NEAR(r.contributions[1].contribution, d / (1.0 + d), 1e-15);
  EXPECT_EQ(r.contributions[2].contribution, 0.0);
  EXPECT_EQ(r.contributions[0].top_movers.size(), 2u);
  EXPECT_TRUE(r.contributions[2].top_movers.empty());
  EXPECT_EQ(r.contributions[0].entropy_a, 0.0);
  EXPECT_DOUBLE_EQ(r.contributions[2].entropy_b, 1.0);

  const ExplainResult same = explain(engine, *db_, "region:EU", "region:EU");
  EXPECT_EQ(same.total, 0.0);
  for (const auto& c : same.contributions) {
    EXPECT_EQ(c.jsd, 0.0);
    EXPECT_EQ(c.contribution, 0.0);
  }
}

TEST_F(ExplainTest, FailsWhenALaterVariableLacksTheSlice) {
  QueryEngine engine;
  cat("x", {"a"});
  cat("y", {"a"});
  add("x", {{"region", "EU"}}, {1});
  add("x", {{"region", "US"}}, {1});
  add("y", {{"region", "EU"}}, {1});
  EXPECT_EQ(error_of([&] { explain(engine, *db_, "region:EU", "region:US"); }),
            R"(distribution not found for variable 'y' and dimensions {"region": "US"})");
  EXPECT_EQ(error_of([&] { explain(engine, *db_, "region:EU", ""); }), "reference cannot be empty");
}

}  // namespace
}  // namespace murv::query
