/*
 * Tests the SQL statements that report dependence between variables: mutual information at a
 * slice, conditional mutual information over a dimension, a correlation list and a pairwise
 * distance matrix. Each returns a table of text cells. The fixture defines two categorical
 * variables, a continuous one and five dimensions. Its joint helper writes a contingency table
 * straight into a joint distribution so the expected measures are known.
 */
#include "engine/sql/dependence_statements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "engine/math/mutual_info.h"
#include "engine/query/compare.h"
#include "engine/query/mutual_info_query.h"
#include "engine/sql/number_format.h"
#include "query/query_fixture.h"

namespace murv::sql {
namespace {

using query::testing::error_of;
using Table = math::CountTable;
using Rows = std::vector<std::vector<std::string>>;
using Header = std::vector<std::string>;

// The diagonal table is full dependence, 1 bit over 100 samples. The uniform table is
// independence, 0 bits over 100 samples.
const Table kDiagonal = {{50, 0}, {0, 50}};
const Table kUniform = {{25, 25}, {25, 25}};
// Normalised mutual information 0.24998.
const Table kQuarterNmi = {{11, 0}, {14, 13}};

// Adds up every cell and is used so the joint's total and sample count match its table.
uint64_t sum(const Table& t) {
  uint64_t s = 0;
  for (const auto& row : t) s = std::accumulate(row.begin(), row.end(), s);
  return s;
}

// Dimension names are case sensitive, so "region" and "Region" are two separate dimensions here.
class DependenceStatementTest : public query::testing::QueryDbTest {
 protected:
  void SetUp() override {
    QueryDbTest::SetUp();
    cat("a", {"p", "q"});
    cat("b", {"p", "q"});
    cont("amount", 4, {0.0, 4.0});
    for (const char* d : {"region", "channel", "Region", "solo", "nowhere"}) dim(d);
    // Statements only ask about values that occur in the data.
    add("a", {{"region", "EU"}, {"channel", "web"}}, {1, 0});
  }

  // ensure creates the joint if it is missing. std::get throws if the joint holds something other
  // than a contingency table.
  void joint(const core::DimensionKey& key, const Table& counts) {
    db_->ensure_joint_distribution("a", "b", key);
    auto* j = db_->get_joint_distribution_mut("a", "b", key);
    ASSERT_NE(j, nullptr);
    auto& ct = std::get<core::JointRepr::ContingencyTable>(j->repr.value);
    ct.counts = counts;
    ct.total_count = sum(counts);
    j->sample_count = ct.total_count;
  }

  query::QueryEngine engine_;
};

// Labels need strictly more than 0.3 for strong and strictly more than 0.1 for moderate.
// Everything else is weak, including negative values and NaN, because comparisons with NaN are
// false.
TEST(MiStrength, Thresholds) {
  const struct {
    double mi;
    const char* label;
  } cases[] = {
      {0.3001, "strong"}, {0.3, "moderate"}, {0.1001, "moderate"}, {0.1, "weak"},
      {0.0, "weak"},      {-1.0, "weak"},    {std::numeric_limits<double>::quiet_NaN(), "weak"},
  };
  for (const auto& c : cases) EXPECT_EQ(query::mi_strength(c.mi), c.label) << c.mi;
}

TEST_F(DependenceStatementTest, MiShowsTheJointMeasuresWhenTheStatementFindsIt) {
  // The joint is defined as (b, a) and asked for in that same order. Samples is the diagonal
  // table's cell sum of 100.
  db_->define_joint("b", "a");
  joint({{"region", "EU"}}, kDiagonal);
  const QueryResult r = execute_mi(*db_, engine_, {"b", "a", {{"region", "EU"}}});
  EXPECT_EQ(r.header, (Header{"Metric", "Value"}));
  EXPECT_EQ(r.rows, (Rows{{"MI", "1.0000 bits"},
                          {"NMI", "1.0000"},
                          {"Cramér's V", "1.0000"},
                          {"Samples", "100"},
                          {"Strength", "strong"}}));
}

TEST_F(DependenceStatementTest, MiAtASliceOfTwoDimensionsShowsEveryRow) {
  db_->define_joint("a", "b");
  joint({{"region", "EU"}, {"channel", "web"}}, kUniform);
  const QueryResult r = execute_mi(*db_, engine_, {"a", "b", {{"region", "EU"}, {"channel", "web"}}});
  EXPECT_EQ(r.rows, (Rows{{"MI", "0.0000 bits"},
                          {"NMI", "0.0000"},
                          {"Cramér's V", "0.0000"},
                          {"Samples", "100"},
                          {"Strength", "weak"}}));
}

TEST_F(DependenceStatementTest, MiErrorsPassThroughUnchanged) {
  // The first error comes before any joint is defined. After define_joint the error changes to a
  // missing joint at the slice, printed as a debug map.
  EXPECT_EQ(error_of([&] { execute_mi(*db_, engine_, {"a", "b", {{"region", "EU"}}}); }),
            "no joint distribution defined for 'a' and 'b'; call define_joint() first");
  db_->define_joint("a", "b");
  EXPECT_EQ(error_of([&] { execute_mi(*db_, engine_, {"a", "b", {{"region", "EU"}}}); }),
            "joint distribution not found for 'a' and 'b' at {\"region\": \"EU\"}");
}

TEST_F(DependenceStatementTest, CmiTable) {
  db_->define_joint("a", "b");
  // Storing a distribution for each Region value makes EU and US occur in the data, so the
  // statement goes over both.
  for (const char* v : {"EU", "US"}) add("a", {{"Region", v}}, {1, 0});
  joint({{"Region", "EU"}}, kQuarterNmi);
  joint({{"Region", "US"}}, kDiagonal);
  const double mi_eu = math::mutual_information(kQuarterNmi, 2, 38);
  // CMI weights each value's MI by its share of the samples. EU has 11 + 0 + 14 + 13 = 38, US has
  // 100, 138 in all, so cmi = 38/138 · mi_eu + 100/138 · 1.
  const double cmi = 38.0 / 138.0 * mi_eu + 100.0 / 138.0 * 1.0;

  const QueryResult r = execute_cmi(*db_, engine_, {"a", "b", "Region"});
  EXPECT_EQ(r.header, (Header{"Region", "MI", "NMI", "Samples"}));
  // The rows are the CMI summary, the total samples, a blank separator, then one row per value
  // with its NMI as a percentage.
  EXPECT_EQ(r.rows, (Rows{{"CMI", fixed(cmi, 4) + " bits", "", ""},
                          {"Total samples", "138", "", ""},
                          {"", "", "", ""},
                          {"EU", fixed(mi_eu, 4), "25.0%", "38"},
                          {"US", "1.0000", "100.0%", "100"}}));
}

TEST_F(DependenceStatementTest, CorrelationsNameTheSlice) {
  db_->define_joint("b", "a");
  add("a", {{"region", "EU"}}, {1, 0});
  joint({}, kUniform);
  joint({{"region", "EU"}}, kDiagonal);
  const Header header{"Pair", "Dim", "MI", "NMI", "Cramér's V", "Samples"};

  // Without a dimension, each stored slice of the joint is listed. The empty key is shown as "all"
  // and others as dimension:value.
  const QueryResult all = execute_correlations(*db_, engine_, {std::nullopt, 20});
  EXPECT_EQ(all.header, header);
  EXPECT_EQ(all.rows, (Rows{{"b × a", "region:EU", "1.0000", "100.0%", "1.0000", "100"},
                            {"b × a", "all", "0.0000", "0.0%", "0.0000", "100"}}));

  // Over region, only that dimension's slices appear, each named by its value alone. The
  // whole-data joint is left out.
  const QueryResult over = execute_correlations(*db_, engine_, {"region", 20});
  EXPECT_EQ(over.header, header);
  EXPECT_EQ(over.rows, (Rows{{"b × a", "EU", "1.0000", "100.0%", "1.0000", "100"}}));

  // With the second field set to 0, no rows are returned.
  EXPECT_TRUE(execute_correlations(*db_, engine_, {std::nullopt, 0}).rows.empty());
}

TEST_F(DependenceStatementTest, PairwiseMatrixLayout) {
  add("amount", {{"region", "EU"}}, {4, 0, 0, 0});
  add("amount", {{"region", "US"}}, {0, 0, 0, 4});
  add("amount", {{"solo", "only"}}, {1, 1, 1, 1});
  query::QueryCache scratch;
  // Expected cells come from execute_compare on the same two slices, using its own cache.
  const query::CompareResult c =
      query::execute_compare(*db_, scratch, "amount", {{"region", "EU"}}, {{"region", "US"}});
  ASSERT_TRUE(c.wasserstein.has_value());
  // The Wasserstein and jsd cells must differ, so a matrix that shows the wrong metric would fail.
  ASSERT_NE(fixed(*c.wasserstein, 4), fixed(c.jsd, 4));

  const struct {
    query::Metric metric;
    std::string cell;
  } metrics[] = {{query::Metric::Jsd, fixed(c.jsd, 4)},
                 {query::Metric::Psi, fixed(c.psi, 4)},
                 {query::Metric::Hellinger, fixed(c.hellinger, 4)},
                 {query::Metric::Wasserstein, fixed(*c.wasserstein, 4)}};
  for (const auto& m : metrics) {
    const QueryResult r = execute_pairwise(*db_, engine_, {"region", "amount", m.metric});
    // There is a column per dimension value after the row label and sample count. The diagonal
    // shows "—" and the matrix is symmetric.
    EXPECT_EQ(r.header, (Header{"", "Samples", "EU", "US"}));
    EXPECT_EQ(r.rows, (Rows{{"EU", "n=4", "—", m.cell}, {"US", "n=4", m.cell, "—"}}))
        << query::metric_name(m.metric);
  }

  const QueryResult one = execute_pairwise(*db_, engine_, {"solo", "amount", query::Metric::Jsd});
  EXPECT_EQ(one.header, (Header{"", "Samples", "only"}));
  EXPECT_EQ(one.rows, (Rows{{"only", "n=4", "—"}}));

  // MIN SAMPLES leaves out values with fewer samples.
  add("amount", {{"region", "AP"}}, {1, 0, 0, 0});
  // With a minimum of 4 samples, AP with its single sample is dropped from the header.
  const QueryResult enough = execute_pairwise(*db_, engine_, {"region", "amount", query::Metric::Jsd, 4});
  EXPECT_EQ(enough.header, (Header{"", "Samples", "EU", "US"}));

  // A dimension that is defined but has no data gives only the two fixed columns and no rows. An
  // undefined dimension is an error.
  const QueryResult none = execute_pairwise(*db_, engine_, {"nowhere", "amount", query::Metric::Jsd});
  EXPECT_EQ(none.header, (Header{"", "Samples"}));
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(error_of([&] { execute_pairwise(*db_, engine_, {"nobody", "amount", query::Metric::Jsd}); }),
            "unknown dimension 'nobody'");
}

}  // namespace
}  // namespace murv::sql
