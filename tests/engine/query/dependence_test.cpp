/*
 * Tests the dependence queries: turning stored joints into count tables, mutual information at one
 * key, conditional mutual information across a dimension, correlation discovery and ranking, and
 * pairwise comparison matrices. DependenceTest declares categorical a, b, c, d and continuous
 * amount. It writes contingency tables straight into joints through joint(), which also lets a
 * test set a total other than the cell sum. slice() adds single counts so that dimension values
 * exist for the queries that walk a dimension. Reference values come from math::mutual_information
 * through mi_of.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "engine/math/cramers_v.h"
#include "engine/math/mutual_info.h"
#include "engine/query/compare.h"
#include "engine/query/correlations.h"
#include "engine/query/joint_table.h"
#include "engine/query/mutual_info_query.h"
#include "query_fixture.h"

namespace murv::query {
namespace {

using testing::error_of;
using Table = math::CountTable;

// Shared by the tests below; kSkewed sums to 60, the sample count several of them expect.
const Table kDiagonal = {{50, 0}, {0, 50}};  // 1 bit
const Table kUniform = {{25, 25}, {25, 25}};  // 0 bits
const Table kSkewed = {{30, 10}, {5, 15}};

// Cell sum, the default total in joint().
uint64_t sum(const Table& t) {
  uint64_t s = 0;
  for (const auto& row : t) s = std::accumulate(row.begin(), row.end(), s);
  return s;
}

double mi_of(const Table& t) { return math::mutual_information(t, t.size(), sum(t)); }

// Categorical variables a, b, c, d (two categories each) and a continuous
// variable amount; joints are filled by hand.
class DependenceTest : public testing::QueryDbTest {
 protected:
  void SetUp() override {
    QueryDbTest::SetUp();
    for (const char* name : {"a", "b", "c", "d"}) cat(name, {"p", "q"});
    cont("amount", 4, {0.0, 4.0});
  }

  // Stores `counts` (total = cell sum unless given) as the joint of (x, y)
  // under `key`.
  void joint(const std::string& x, const std::string& y, const core::DimensionKey& key, const Table& counts,
             std::optional<uint64_t> total = std::nullopt) {
    // The joint must exist before it can be fetched for writing; the ASSERTs stop the test if it
    // is missing or is not a contingency table.
    db_->ensure_joint_distribution(x, y, key);
    auto* j = db_->get_joint_distribution_mut(x, y, key);
    ASSERT_NE(j, nullptr);
    auto* ct = std::get_if<core::JointRepr::ContingencyTable>(&j->repr.value);
    ASSERT_NE(ct, nullptr);
    ct->counts = counts;
    ct->total_count = total.value_or(sum(counts));
    // The override reaches both the table total and the joint's sample count.
    j->sample_count = ct->total_count;
  }

  // Makes `value` a value of `dimension` (values come from the single
  // distributions).
  void slice(const std::string& dimension, const std::string& value) { add("a", {{dimension, value}}, {1, 0}); }

  QueryEngine engine_;
};

TEST(JointTable, EveryShapeBecomesRowsWithTheStoredTotal) {
  // Two rows of three cells that sum to 21, with a stored total of 99.
  core::JointRepr grid{core::JointRepr::HistogramGrid{0, 1, 2, 0, 1, 3, {{1, 2, 3}, {4, 5, 6}}, 99}};
  JointTable g = joint_table(grid);
  EXPECT_EQ(g.table, (Table{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(g.total, 99u);  // not the cell sum

  core::JointRepr contingency{core::JointRepr::ContingencyTable{{"x1", "x2"}, {"y1"}, {{7}, {8}}, 15}};
  JointTable c = joint_table(contingency);
  EXPECT_EQ(c.table, (Table{{7}, {8}}));
  EXPECT_EQ(c.total, 15u);

  // One histogram row and one categorical row, so rows may differ in length.
  core::JointRepr conditional{core::JointRepr::ConditionalHistograms{
      {"u", "v"},
      {core::DistributionRepr{core::DistributionRepr::Histogram{0, 1, {1, 0, 2}, 3}},
       core::DistributionRepr{core::DistributionRepr::Categorical{{"k"}, {4}, 5, 9}}},
      12}};
  JointTable h = joint_table(conditional);
  EXPECT_EQ(h.table, (Table{{1, 0, 2}, {4}}));  // categorical rows give counts, not the unknown bucket
  EXPECT_EQ(h.total, 12u);
}

TEST(JointTable, MeasuresUseTheWholeTable) {
  // kDiagonal with total 100 reaches the maximum of 1 on all three measures.
  const JointMeasures m = joint_measures({kDiagonal, 100});
  EXPECT_DOUBLE_EQ(m.mi, 1.0);
  EXPECT_DOUBLE_EQ(m.nmi, 1.0);
  EXPECT_DOUBLE_EQ(m.cramers_v, 1.0);
}

TEST_F(DependenceTest, MutualInfoReadsTheJointAtExactlyTheReferenceKey) {
  db_->define_joint("b", "a");  // declared in the other order
  // Stored under (a, b) although declared as (b, a); lookups accept either argument order.
  joint("a", "b", {}, kDiagonal);
  joint("a", "b", {{"region", "EU"}}, kSkewed);
  joint("a", "b", {{"channel", "web"}, {"region", "US"}}, kUniform);

  const Slice eu{{"region", "EU"}};
  // EU reads exactly the {region: EU} key, the skewed table.
  EXPECT_DOUBLE_EQ(mutual_info(engine_, *db_, "a", "b", eu), mi_of(kSkewed));
  // Swapping the arguments reads the same joint and gives the same value.
  EXPECT_EQ(mutual_info(engine_, *db_, "b", "a", eu), mutual_info(engine_, *db_, "a", "b", eu));
  // The empty slice is the joint over everything.
  EXPECT_DOUBLE_EQ(mutual_info(engine_, *db_, "a", "b", {}), 1.0);
  // Both dimensions of a two-dimension key.
  EXPECT_EQ(mutual_info(engine_, *db_, "a", "b", {{"region", "US"}, {"channel", "web"}}), 0.0);
}

TEST_F(DependenceTest, MutualInfoErrors) {
  db_->define_joint("a", "b");
  joint("a", "b", {{"channel", "web"}, {"region", "EU"}}, kSkewed);
  // Undeclared pairs fail before any key is looked up, naming the pair in argument order. The
  // empty slice fails too, because no joint is stored at the empty key.
  const struct {
    const char* a;
    const char* b;
    Slice at;
    std::string message;
  } cases[] = {
      {"a", "c", {{"region", "EU"}}, "no joint distribution defined for 'a' and 'c'; call define_joint() first"},
      {"c", "a", {{"region", "EU"}}, "no joint distribution defined for 'c' and 'a'; call define_joint() first"},
      // The stored key has one dimension more than the slice.
      {"b", "a", {{"region", "EU"}}, "joint distribution not found for 'b' and 'a' at {\"region\": \"EU\"}"},
      {"a", "b", {}, "joint distribution not found for 'a' and 'b' at {}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { mutual_info(engine_, *db_, c.a, c.b, c.at); }), c.message) << c.message;
  }
}

TEST_F(DependenceTest, ConditionalMutualInfoWeighsEachValueBySamples) {
  db_->define_joint("a", "b");
  for (const char* v : {"AP", "EU", "US"}) slice("region", v);
  joint("a", "b", {{"region", "EU"}}, kDiagonal);                         // 1 bit, 100
  joint("a", "b", {{"region", "US"}}, kUniform, 300);                     // 0 bits, 100 of 300
  joint("a", "b", {{"region", "AP"}}, Table{{0, 0}, {0, 0}});             // empty: skipped
  joint("a", "b", {{"region", "EU"}, {"channel", "web"}}, kUniform, 5);   // other key: not read

  // Asked as (b, a) for a joint declared as (a, b).
  const CondMutualInfoResult r = conditional_mutual_info(engine_, *db_, "b", "a", "region");
  EXPECT_EQ(r.dimension, "region");
  ASSERT_EQ(r.per_value.size(), 2u);
  // EU's three measures are all 1, at 100 samples.
  EXPECT_EQ(r.per_value[0], (DimensionMI{"EU", 1.0, 1.0, 1.0, 100}));
  EXPECT_EQ(r.per_value[1].value, "US");
  EXPECT_EQ(r.per_value[1].samples, 300u);
  EXPECT_EQ(r.total_samples, 400u);
  // Weights 100/400 and 300/400 give 0.25 * 1 + 0.75 * 0 = 0.25.
  EXPECT_DOUBLE_EQ(r.cmi, 0.25 * 1.0 + 0.75 * r.per_value[1].mi);
}

TEST_F(DependenceTest, ConditionalMutualInfoWithOneJointIsThatJointsMi) {
  db_->define_joint("a", "b");
  slice("region", "EU");
  slice("region", "US");
  joint("a", "b", {{"region", "EU"}}, kSkewed);
  const CondMutualInfoResult r = conditional_mutual_info(engine_, *db_, "a", "b", "region");
  ASSERT_EQ(r.per_value.size(), 1u);
  EXPECT_EQ(r.per_value[0].value, "EU");
  EXPECT_EQ(r.cmi, r.per_value[0].mi);
  EXPECT_DOUBLE_EQ(r.cmi, mi_of(kSkewed));
  EXPECT_EQ(r.total_samples, r.per_value[0].samples);
  // kSkewed's cell sum.
  EXPECT_EQ(r.total_samples, 60u);
}

TEST(ConditionalMutualInfo, Weighting) {
  CondMutualInfoResult r;
  r.per_value = {{"EU", 0.2, 0, 0, 100}, {"US", 0.6, 0, 0, 300}};
  // (0.2 * 100 + 0.6 * 300) / 400 = 200 / 400 = 0.5.
  weigh_conditional_mi(r);
  EXPECT_EQ(r.total_samples, 400u);
  EXPECT_NEAR(r.cmi, 0.5, 1e-15);

  // Totals whose sum passes the top of u64 keep their shares.
  const uint64_t big = std::numeric_limits<uint64_t>::max() / 2 + 1;
  // Each total is 2^63, so their sum is 2^64, one past u64; the total stops at the maximum while
  // each share stays at one half.
  r.per_value = {{"EU", 1.0, 0, 0, big}, {"US", 0.0, 0, 0, big}};
  weigh_conditional_mi(r);
  EXPECT_EQ(r.total_samples, std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(r.cmi, 0.5);
}

TEST_F(DependenceTest, ConditionalMutualInfoErrors) {
  db_->define_joint("a", "b");
  slice("region", "EU");
  joint("a", "b", {{"region", "EU"}}, Table{{0, 0}, {0, 0}});
  joint("a", "b", {{"region", "EU"}, {"channel", "web"}}, kDiagonal);
  // The undeclared pair is reported before the unknown dimension.
  EXPECT_EQ(error_of([&] { conditional_mutual_info(engine_, *db_, "a", "c", "nowhere"); }),
            "no joint distribution defined for 'a' and 'c'; call define_joint() first");
  EXPECT_EQ(error_of([&] { conditional_mutual_info(engine_, *db_, "a", "b", "nowhere"); }),
            "no values found for dimension 'nowhere'");
  // region has the value EU, but its one-entry joint is empty and the two-entry key is not read,
  // so nothing remains.
  EXPECT_EQ(error_of([&] { conditional_mutual_info(engine_, *db_, "a", "b", "region"); }),
            "no joint distributions found across dimension 'region'");
}

TEST_F(DependenceTest, CorrelationsRankEveryStoredJointAndKeepTheLimit) {
  db_->define_joint("b", "a");
  db_->define_joint("c", "d");
  joint("a", "b", {}, kUniform);                                         // 0 bits
  joint("c", "d", {}, kDiagonal);                                        // 1 bit
  joint("a", "b", {{"region", "EU"}, {"channel", "web"}}, kDiagonal);    // 1 bit
  joint("c", "d", {{"region", "EU"}}, Table{{0, 0}, {0, 0}});            // tested, no record
  joint("a", "c", {}, kDiagonal);                                        // not declared

  // Four stored joints belong to declared pairs, the empty one included; (a, c) is skipped because
  // it was never declared.
  const CorrelationReport r = discover_correlations(engine_, *db_, std::nullopt, 2);
  EXPECT_EQ(r.pairs_tested, 4u);
  EXPECT_FALSE(r.over.has_value());
  // The first record names the pair as declared, (b, a), and gives the key as its entries joined
  // by '/', channel before region.
  ASSERT_EQ(r.correlations.size(), 2u);
  // Equal mi keep discovery order: schema order of the pairs, then storage order.
  EXPECT_EQ(r.correlations[0],
            (VariablePairCorrelation{"b", "a", "channel:web/region:EU", 1.0, 1.0, 1.0, 100}));
  EXPECT_EQ(r.correlations[1], (VariablePairCorrelation{"c", "d", std::nullopt, 1.0, 1.0, 1.0, 100}));

  const CorrelationReport all = discover_correlations(engine_, *db_, std::nullopt, 20);
  ASSERT_EQ(all.correlations.size(), 3u);
  // The third record is the uniform (b, a) joint at the empty key, at 0 bits; the empty (c, d)
  // table yields no record.
  EXPECT_EQ(all.correlations[2].dimension, std::nullopt);
  EXPECT_EQ(all.correlations[2].variable_a, "b");
  // A limit of 0 keeps nothing.
  EXPECT_TRUE(discover_correlations(engine_, *db_, std::nullopt, 0).correlations.empty());
}

TEST(RankCorrelations, StableByMiDescendingThenLimited) {
  auto rec = [](const char* dim, double mi) { return VariablePairCorrelation{"a", "b", dim, mi, 0, 0, 1}; };
  std::vector<VariablePairCorrelation> r = {rec("first", 0.2), rec("second", 0.5), rec("third", 0.5)};
  // second and third tie at 0.5 and keep their input order; first is cut by the limit.
  rank_correlations(r, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].dimension, "second");
  EXPECT_EQ(r[1].dimension, "third");

  // Total order: NaN above infinity, -0 below +0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  r = {rec("neg0", -0.0), rec("inf", INFINITY), rec("nan", nan), rec("pos0", 0.0)};
  rank_correlations(r, 10);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].dimension, "nan");
  EXPECT_EQ(r[1].dimension, "inf");
  EXPECT_EQ(r[2].dimension, "pos0");
  EXPECT_EQ(r[3].dimension, "neg0");
}

TEST_F(DependenceTest, CorrelationsOverADimensionTakeOnlyTheOneEntryKey) {
  db_->define_joint("a", "b");
  for (const char* v : {"AP", "EU", "US"}) slice("region", v);
  joint("a", "b", {{"region", "EU"}, {"channel", "web"}}, kDiagonal);  // not {region: EU}
  joint("a", "b", {{"region", "US"}}, kSkewed);
  joint("a", "b", {{"region", "AP"}}, Table{{0, 0}, {0, 0}});
  joint("a", "b", {{"segment", "US"}}, kDiagonal);  // another dimension

  // Only keys with the single entry region qualify, here US and AP; EU's key has two entries and
  // segment is another dimension.
  const CorrelationReport r = discover_correlations(engine_, *db_, "region", 20);
  EXPECT_EQ(r.over, "region");
  EXPECT_EQ(r.pairs_tested, 2u);  // AP (empty) and US
  ASSERT_EQ(r.correlations.size(), 1u);
  // Over a dimension, the record's dimension field holds the value.
  EXPECT_EQ(r.correlations[0].dimension, "US");
  EXPECT_DOUBLE_EQ(r.correlations[0].mi, mi_of(kSkewed));
  EXPECT_EQ(r.correlations[0].samples, 60u);

  // A dimension without values and a pair without joints are not errors.
  const CorrelationReport none = discover_correlations(engine_, *db_, "nowhere", 20);
  EXPECT_EQ(none.pairs_tested, 0u);
  EXPECT_TRUE(none.correlations.empty());
}

TEST_F(DependenceTest, CorrelationsNeedADeclaredJoint) {
  // Having no joint declared at all is an error, unlike a declared pair with nothing stored.
  EXPECT_EQ(error_of([&] { discover_correlations(engine_, *db_, std::nullopt, 20); }),
            "no joint distributions defined; call define_joint() first");
}

TEST_F(DependenceTest, PairwiseComparesEveryTwoValuesOnce) {
  // AP is all in the lowest bin, EU is spread and US is all in the highest, so AP against US moves
  // the whole mass across the range.
  add("amount", {{"region", "AP"}}, {4, 0, 0, 0});
  add("amount", {{"region", "EU"}}, {1, 1, 1, 1});
  add("amount", {{"region", "US"}}, {0, 0, 0, 4});
  add("a", {{"region", "AP"}}, {3, 1});
  add("a", {{"region", "EU"}}, {1, 3});
  add("a", {{"region", "US"}}, {2, 2});

  const auto dims = [](const char* v) { return Dimensions{{"region", v}}; };
  QueryCache scratch;
  const CompareResult ap_us = execute_compare(*db_, scratch, "amount", dims("AP"), dims("US"));
  ASSERT_TRUE(ap_us.wasserstein.has_value());
  // Wasserstein must differ from JSD so that the checks below tell the metrics apart.
  ASSERT_NE(*ap_us.wasserstein, ap_us.jsd);

  {
    const PairwiseMatrix p = pairwise(engine_, *db_, "region", "amount", Metric::Wasserstein);
    // The values index both the rows and the columns of the matrix.
    EXPECT_EQ(p.values, (std::vector<std::string>{"AP", "EU", "US"}));
    ASSERT_EQ(p.matrix.size(), 3u);
    EXPECT_EQ(p.matrix[0][2], *ap_us.wasserstein);
    EXPECT_EQ(p.matrix[2][0], *ap_us.wasserstein);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(p.matrix[i][i], 0.0);
      for (size_t j = 0; j < 3; ++j) EXPECT_EQ(p.matrix[i][j], p.matrix[j][i]);
    }
  }
  const struct {
    Metric metric;
    double expected;
  } metrics[] = {{Metric::Jsd, ap_us.jsd}, {Metric::Psi, ap_us.psi}, {Metric::Hellinger, ap_us.hellinger}};
  // Each metric's AP-to-US entry matches the same field of execute_compare.
  for (const auto& m : metrics) {
    EXPECT_EQ(pairwise(engine_, *db_, "region", "amount", m.metric).matrix[0][2], m.expected)
        << metric_name(m.metric);
  }
  // A categorical variable has no Wasserstein distance.
  const CompareResult cat_ap_eu = execute_compare(*db_, scratch, "a", dims("AP"), dims("EU"));
  // Asking for Wasserstein on categorical a gives the JSD instead.
  EXPECT_EQ(pairwise(engine_, *db_, "region", "a", Metric::Wasserstein).matrix[0][1], cat_ap_eu.jsd);
}

TEST_F(DependenceTest, PairwiseFailsOnAFailedComparisonAndIsEmptyWithoutValues) {
  add("amount", {{"region", "EU"}}, {1, 1, 1, 1});
  add("a", {{"region", "US"}}, {1, 1});  // US has no amount distribution
  // US is known through a but has no amount distribution, so its comparison fails.
  EXPECT_EQ(
      error_of([&] { pairwise(engine_, *db_, "region", "amount", Metric::Jsd); }).rfind("distribution not found", 0),
      0u);
  // MIN SAMPLES leaves US (no amount at all) out, so nothing fails.
  const PairwiseMatrix enough = pairwise(engine_, *db_, "region", "amount", Metric::Jsd, 1);
  EXPECT_EQ(enough.values, (std::vector<std::string>{"EU"}));
  // EU's amount holds four samples.
  EXPECT_EQ(enough.samples, (std::vector<uint64_t>{4}));
  // A dimension with no values gives an empty result, not an error.
  const PairwiseMatrix none = pairwise(engine_, *db_, "nowhere", "amount", Metric::Jsd);
  EXPECT_TRUE(none.values.empty());
  EXPECT_TRUE(none.matrix.empty());
}

}  // namespace
}  // namespace murv::query
