/*
 * Tests resolve_distribution, which finds one distribution of a variable for a set of dimension
 * constraints. A stored key that exactly equals the constraints is returned unchanged, with
 * aggregated false. Otherwise every stored distribution whose key contains all the constraints is
 * summed. The sum takes its id and dimension key from the first member, recomputes entropy and
 * sample count, and reports the member count. When nothing qualifies, the error names the variable
 * and the constraints as a debug map.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/query/planner.h"
#include "query_fixture.h"

namespace murv::query {
namespace {

using testing::error_of;

// Each test starts with a continuous x of 4 bins and a categorical c with categories a and b.
class ResolveTest : public testing::QueryDbTest {
 protected:
  void SetUp() override {
    QueryDbTest::SetUp();
    cont("x", 4);
    cat("c", {"a", "b"});
  }
};

TEST_F(ResolveTest, ExactHitIsAnUnchangedCopy) {
  add("x", {{"region", "EU"}, {"month", "1"}}, {9, 9, 9, 9});
  add("x", {{"region", "EU"}}, {1, 0, 0, 3});
  // A key that was never stored looks up as null.
  const auto* stored = db_->find_distribution_by_reference("x", {{"region", "EU"}, {"month", "9"}});
  EXPECT_EQ(stored, nullptr);

  // The month-1 distribution also has region EU, but the exact key wins and no summing happens.
  const ResolvedDistribution r = resolve_distribution(*db_, "x", {{"region", "EU"}});
  EXPECT_FALSE(r.aggregated);
  EXPECT_EQ(r.dist, db_->distribution_at(*db_->position_of("x", {{"region", "EU"}})));
  EXPECT_EQ(r.dist.repr.counts(), (std::vector<uint64_t>{1, 0, 0, 3}));
}

TEST_F(ResolveTest, AggregateSumsMembersWithTheFirstsIdentity) {
  add("x", {{"region", "US"}, {"month", "1"}}, {5, 5, 5, 5});
  add("x", {{"region", "EU"}, {"month", "1"}}, {1, 2, 0, 0});
  add("x", {{"region", "EU"}, {"month", "2"}}, {0, 3, 4, 0});
  add("x", {{"region", "EU"}, {"month", "2"}}, {0, 0, 0, 0});  // bumps the version
  // Only the two EU months qualify, and US is excluded. They sum to {1,2,0,0} + {0,3,4,0} +
  // {0,0,0,0} = {1,5,4,0}, with 10 samples.
  const uint64_t first = db_->distribution_at(*db_->position_of("x", {{"region", "EU"}, {"month", "1"}})).id;

  const ResolvedDistribution r = resolve_distribution(*db_, "x", {{"region", "EU"}});
  EXPECT_TRUE(r.aggregated);
  EXPECT_EQ(r.member_count, 2u);
  EXPECT_EQ(r.dist.id, first);
  EXPECT_EQ(r.dist.version, 2u);
  EXPECT_EQ(r.dist.dimension_key, (core::DimensionKey{{"month", "1"}, {"region", "EU"}}));
  EXPECT_EQ(r.dist.repr.counts(), (std::vector<uint64_t>{1, 5, 4, 0}));
  EXPECT_EQ(r.dist.repr.total_count(), 10u);
  EXPECT_EQ(r.dist.sample_count, 10u);
  // H(0.1, 0.5, 0.4)
  EXPECT_NEAR(r.dist.entropy, 1.3609640474436812, 1e-12);
}

// Unknowns add up to 1 + 3 = 4, and the total is 2 + 2 + 4 = 8. Entropy divides by the total,
// unknowns included, but sums terms only for known categories: 2 × (−0.25·log2 0.25) = 1.0.
TEST_F(ResolveTest, CategoricalAggregateAddsUnknownsAndSingleMemberIsRecomputed) {
  add("c", {{"region", "EU"}, {"month", "1"}}, {2, 0}, 1);
  add("c", {{"region", "EU"}, {"month", "2"}}, {0, 2}, 3);
  const ResolvedDistribution both = resolve_distribution(*db_, "c", {{"region", "EU"}});
  const auto* cat = both.dist.repr.categorical();
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(cat->counts, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(cat->unknown_count, 4u);
  EXPECT_EQ(cat->total_count, 8u);
  EXPECT_DOUBLE_EQ(both.dist.entropy, 1.0);  // two terms of 0.25 * 2

  // One qualifying member still goes through the aggregate path.
  const ResolvedDistribution one = resolve_distribution(*db_, "c", {{"month", "2"}});
  EXPECT_TRUE(one.aggregated);
  EXPECT_EQ(one.member_count, 1u);
  EXPECT_EQ(one.dist.sample_count, 5u);
  EXPECT_NEAR(one.dist.entropy, -0.4 * std::log2(0.4), 1e-15);
}

TEST_F(ResolveTest, EmptyConstraintsUseTheEmptyKeyOrSumEverything) {
  add("x", {{"region", "EU"}}, {1, 0, 0, 0});
  add("x", {{"region", "US"}}, {0, 1, 0, 0});
  // Empty constraints are contained in every stored key, so all distributions are summed.
  const ResolvedDistribution all = resolve_distribution(*db_, "x", {});
  EXPECT_TRUE(all.aggregated);
  EXPECT_EQ(all.dist.repr.counts(), (std::vector<uint64_t>{1, 1, 0, 0}));

  // Once a distribution with the empty key is stored, it is an exact hit and replaces the sum.
  add("x", {}, {0, 0, 7, 0});
  const ResolvedDistribution exact = resolve_distribution(*db_, "x", {});
  EXPECT_FALSE(exact.aggregated);
  EXPECT_EQ(exact.dist.repr.counts(), (std::vector<uint64_t>{0, 0, 7, 0}));
}

TEST_F(ResolveTest, NotFoundNamesTheVariableAndTheDebugMap) {
  add("x", {{"region", "EU"}}, {1, 0, 0, 0});
  // Variable names are case sensitive. The message lists constraint keys sorted and escapes quotes
  // and newlines.
  EXPECT_EQ(error_of([&] { resolve_distribution(*db_, "X", {{"region", "EU"}}); }),
            R"(distribution not found for variable 'X' and dimensions {"region": "EU"})");
  EXPECT_EQ(error_of([&] { resolve_distribution(*db_, "nope", {}); }),
            "distribution not found for variable 'nope' and dimensions {}");
  EXPECT_EQ(error_of([&] { resolve_distribution(*db_, "x", {{"region", "E\"U\n"}, {"a", "b"}}); }),
            R"(distribution not found for variable 'x' and dimensions {"a": "b", "region": "E\"U\n"})");
  // A constraint on a dimension the stored key lacks excludes it.
  EXPECT_NE(error_of([&] { resolve_distribution(*db_, "x", {{"channel", "web"}}); }), "<no error>");
}

// The exact-hit check compares the keys themselves. If it used the joined index text, the stored
// {a: "x/b:y"} would be returned for {a: x, b: y}.
TEST_F(ResolveTest, IndexTextCollisionIsNotTakenForAnExactHit) {
  // {a: "x/b:y"} and {a: "x", b: "y"} share the index text "a:x/b:y".
  add("x", {{"a", "x/b:y"}}, {1, 0, 0, 0});
  EXPECT_EQ(error_of([&] { resolve_distribution(*db_, "x", {{"a", "x"}, {"b", "y"}}); }),
            R"(distribution not found for variable 'x' and dimensions {"a": "x", "b": "y"})");
}

}  // namespace
}  // namespace murv::query
