// SHOW, RANK, STATS, SCHEMA and DIMENSIONS read straight from the stored
// distributions and the schema.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/sql/executor.h"
#include "engine/sql/listing_statements.h"
#include "query/query_fixture.h"

namespace murv::sql {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Most tests call declare_dims. The others declare their own dimensions with define_dimension so
// they can set a source and granularity. Rows after the four summary rows (Entropy, Samples,
// Version, blank) list the bins or categories.
class ListingTest : public query::testing::QueryDbTest {
 protected:
  // Statements name only declared dimensions.
  void declare_dims() {
    for (const char* d : {"region", "device"}) dim(d);
  }
  QueryResult run(const std::string& text) { return query(*db_, engine_, text); }
  std::string error(const std::string& text) {
    return query::testing::error_of([&] { run(text); });
  }
  // The first column of the rows after the four summary rows.
  std::vector<std::string> item_labels(const QueryResult& r) {
    std::vector<std::string> out;
    for (size_t i = 4; i < r.rows.size(); ++i) out.push_back(r.rows[i][0]);
    return out;
  }

  query::QueryEngine engine_;
};

TEST_F(ListingTest, ShowHistogramBinsCountsAndBars) {
  declare_dims();
  cont("amount", 4, {0.0, 10.0});
  add("amount", {{"region", "US"}}, {7, 93, 0, 0});
  add("amount", {{"region", "EU"}}, {0, 0, 100, 0});
  add("amount", {{"region", "JP"}}, {1234567, 0, 0, 0});

  const QueryResult us = run("show amount at region:US");
  EXPECT_EQ(us.header, (Row{"Category/Bin", "Count / Prob"}));
  const auto* d = &db_->distribution_at(*db_->position_of("amount", {{"region", "US"}}));
  const Rows expected = {
      {"Entropy", "0.3659 bits"},  // -(0.07 log2 0.07 + 0.93 log2 0.93)
      {"Samples", "100"},
      {"Version", std::to_string(d->version)},
      {"", ""},
      {"[0.00, 2.50)", "     7  0.0700  ##"},
      {"[2.50, 5.00)", "    93  0.9300  " + std::string(37, '#')},
      {"[5.00, 7.50)", "     0  0.0000  "},
      {"[7.50, 10.00)", "     0  0.0000  "},
  };
  EXPECT_EQ(us.rows, expected);
  EXPECT_EQ(run("show amount at region:EU").rows[6][1], "   100  1.0000  " + std::string(40, '#'));
  // 1234567 is wider than six characters, so the count column grows instead of being cut.
  EXPECT_EQ(run("show amount at region:JP").rows[4][1], "1234567  1.0000  " + std::string(40, '#'));
}

// The extra 2 is counted in Samples, giving 1+1+2 = 4, so each listed category gets 0.25 and a
// 10-character bar. No row is shown for the unknown bucket itself.
TEST_F(ListingTest, ShowCategoriesLeavesTheUnknownBucketOutButCountsIt) {
  declare_dims();
  cat("channel", {"web", "shop"});
  add("channel", {{"region", "US"}}, {1, 1}, 2);
  const QueryResult r = run("show channel at region:US");
  EXPECT_EQ(r.rows[1], (Row{"Samples", "4"}));
  EXPECT_EQ(Rows(r.rows.begin() + 4, r.rows.end()),
            (Rows{{"web", "     1  0.2500  ##########"}, {"shop", "     1  0.2500  ##########"}}));
}

// With counts a=5, b=2, c=2, d=1, TOP sorts descending and BOTTOM ascending. The tie between b and
// c keeps b first in both directions. A limit of 0 removes every item row, but the summary rows
// remain.
TEST_F(ListingTest, ShowTopAndBottomKeepStoredOrderOnTies) {
  declare_dims();
  cat("channel", {"a", "b", "c", "d"});
  add("channel", {{"region", "US"}}, {5, 2, 2, 1});
  const struct {
    const char* clause;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {"a", "b", "c", "d"}},
      {" top 2", {"a", "b"}},
      {" bottom 2", {"d", "b"}},
      {" top 0", {}},
      {" bottom 0", {}},
      {" top 10", {"a", "b", "c", "d"}},
      {" bottom 10", {"d", "b", "c", "a"}},
  };
  for (const auto& c : cases) {
    const QueryResult r = run(std::string("show channel at region:US") + c.clause);
    EXPECT_EQ(item_labels(r), c.labels) << c.clause;
    EXPECT_EQ(r.rows[0][0], "Entropy");
  }
}

// The distribution exists but holds no counts. Entropy is then 0 and every probability is 0, with
// no bars, so the zero total never becomes a divisor.
TEST_F(ListingTest, ShowZeroTotalDrawsNoBars) {
  declare_dims();
  cat("channel", {"a", "b"});
  db_->ensure_distribution("channel", {{"region", "US"}});
  const QueryResult r = run("show channel at region:US");
  EXPECT_EQ(r.rows[0], (Row{"Entropy", "0.0000 bits"}));
  EXPECT_EQ(Rows(r.rows.begin() + 4, r.rows.end()), (Rows{{"a", "     0  0.0000  "}, {"b", "     0  0.0000  "}}));
}

// AT and WHERE pairs are merged into one exact key. {region:EU} alone does not match the stored
// {region:EU, device:mobile}, and the reverse fails the same way.
TEST_F(ListingTest, ShowLooksUpTheExactKey) {
  declare_dims();
  cat("channel", {"a"});
  add("channel", {{"region", "US"}}, {1});
  add("channel", {{"region", "EU"}, {"device", "mobile"}}, {3});
  // The later pair for a dimension wins.
  EXPECT_EQ(run("show channel at region:EU where region:US").rows[1], (Row{"Samples", "1"}));
  EXPECT_EQ(run("show channel at device:mobile where region:EU").rows[1], (Row{"Samples", "3"}));
  for (const char* statement : {"show channel at region:EU", "show channel at region:US where device:mobile"}) {
    EXPECT_EQ(error(statement), "distribution not found") << statement;
  }
  EXPECT_EQ(error("show nothing at region:US"), "unknown variable 'nothing'");
}

// bar floors its argument to whole '#' characters. Negative values and NaN give an empty bar, and
// both huge and infinite values stop at kMaxBarLength.
TEST(Bar, IsFloorOfUnitsAndBounded) {
  const struct {
    double units;
    size_t length;
  } cases[] = {
      {0.0, 0},  {0.99, 0}, {1.0, 1},  {2.8, 2}, {40.0, 40}, {-3.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, kMaxBarLength},
      {std::numeric_limits<double>::infinity(), kMaxBarLength},
  };
  for (const auto& c : cases) {
    const std::string b = bar(c.units);
    EXPECT_EQ(b, std::string(c.length, '#')) << c.units;
  }
}

TEST_F(ListingTest, RankSortsEveryMatchingDistributionByEntropy) {
  declare_dims();
  cat("channel", {"a", "b", "c", "d", "e", "f"});
  // Entropies: 2.5 bits (1/4, 1/4, 1/8 x 4), 1 bit, 1 bit, 0 bits.
  add("channel", {{"region", "EU"}, {"device", "mobile"}}, {1, 1, 0, 0, 0, 0});
  add("channel", {{"region", "US"}, {"device", "mobile"}}, {2, 2, 1, 1, 1, 1});
  add("channel", {{"region", "EU"}, {"device", "desktop"}}, {0, 0, 3, 3, 0, 0});
  add("channel", {{"region", "JP"}, {"device", "desktop"}}, {0, 0, 0, 0, 0, 5});
  add("channel", {{"device", "tablet"}}, {1, 2, 3, 4, 5, 6});  // no region: left out

  const QueryResult r = run("rank channel by entropy over region");
  EXPECT_EQ(r.header, (Row{"region", "Entropy", "Samples", ""}));
  const Rows expected = {
      {"US", "2.5000 bits", "8", std::string(20, '#')},
      {"EU", "1.0000 bits", "2", "########"},
      {"EU", "1.0000 bits", "6", "########"},
      {"JP", "0.0000 bits", "5", ""},  // one occupied category: stored as -0.0, shown unsigned
  };
  EXPECT_EQ(r.rows, expected);

  EXPECT_EQ(run("rank channel by entropy over region where device:desktop").rows,
            (Rows{expected[2], expected[3]}));
  // MIN SAMPLES drops the small slices.
  EXPECT_EQ(run("rank channel by entropy over region min samples 5").rows, (Rows{expected[0], expected[2], expected[3]}));
  // A known name without data is an empty answer; an unknown name an error.
  cat("empty", {"a"});
  EXPECT_TRUE(run("rank empty by entropy over region").rows.empty());
  EXPECT_EQ(error("rank channel by entropy over city"), "unknown dimension 'city'");
  EXPECT_EQ(error("rank nothing by entropy over region"), "unknown variable 'nothing'");
}

// The joint distribution is not counted. There are three single-variable distributions, and the
// total count is 3+4+5+1 = 13.
TEST_F(ListingTest, StatsCountsSingleVariableDistributions) {
  cont("amount", 2);
  cat("channel", {"a"});
  db_->define_dimension({"region", "region", std::nullopt});
  db_->define_joint("amount", "channel");
  db_->ensure_joint_distribution("amount", "channel", {{"region", "US"}});
  add("amount", {{"region", "US"}}, {3, 4});
  add("amount", {{"region", "EU"}}, {5, 0});
  add("channel", {{"region", "EU"}}, {1});
  const QueryResult r = run("stats");
  EXPECT_EQ(r.header, (Row{"Stat", "Value"}));
  EXPECT_EQ(r.rows, (Rows{{"Distributions", "3"}, {"Total counts", "13"}, {"Variables", "2"}, {"Dimensions", "1"}}));
}

// Rows appear in the order variables, dimensions, joints, each in definition order. A continuous
// variable without a range prints "range=" with nothing after it. A dimension with no granularity
// prints "none". Large bounds print as plain digits with no exponent.
TEST_F(ListingTest, SchemaDescribesEveryDefinition) {
  using VT = core::VariableType;
  db_->define_variable({"plain", VT{VT::Continuous{10, std::nullopt}}});
  db_->define_variable({"pct", VT{VT::Continuous{5, core::Range{0.0, 100.0}}}});
  db_->define_variable({"score", VT{VT::Continuous{3, core::Range{-1.5, 2.25}}}});
  // Bounds print with at most ten significant digits; the stored ones keep
  // every bit.
  db_->define_variable({"ratio", VT{VT::Continuous{2, core::Range{0.33733300000000005, 1.2345678900000001e20}}}});
  db_->define_variable({"channel", VT{VT::Categorical{{"a", "b", "c"}, true}}});
  db_->define_variable({"tier", VT{VT::Categorical{{"gold"}, false}}});
  db_->define_dimension({"region", "country_code", std::nullopt});
  db_->define_dimension({"time", "created_at", "monthly"});
  db_->define_joint("pct", "channel");
  const QueryResult r = run("schema");
  EXPECT_EQ(r.header, (Row{"Type", "Name", "Details"}));
  const Rows expected = {
      {"variable", "plain", "continuous  bins=10  range="},
      {"variable", "pct", "continuous  bins=5  range=[0, 100]"},
      {"variable", "score", "continuous  bins=3  range=[-1.5, 2.25]"},
      {"variable", "ratio", "continuous  bins=2  range=[0.337333, 123456789000000000000]"},
      {"variable", "channel", "categorical  cats=3  unknown=true"},
      {"variable", "tier", "categorical  cats=1  unknown=false"},
      {"dimension", "region", "source=country_code  granularity=none"},
      {"dimension", "time", "source=created_at  granularity=monthly"},
      {"joint", "pct × channel", ""},
  };
  EXPECT_EQ(r.rows, expected);
}

// Cardinality counts the distinct values of each declared dimension, in schema order, and prints
// "values" even for a count of 1. Listing one dimension returns its values sorted, with EU before
// US although US was added first. City is not declared, yet its values are still read from the
// data. An unknown name returns no rows.
TEST_F(ListingTest, DimensionsListsCardinalitiesOrValues) {
  cont("amount", 2);
  for (const char* d : {"region", "device", "time"}) db_->define_dimension({d, d, std::nullopt});
  add("amount", {{"region", "US"}, {"device", "mobile"}}, {1, 0});
  add("amount", {{"region", "EU"}, {"device", "mobile"}}, {1, 0});
  add("amount", {{"region", "US"}}, {1, 0});
  add("amount", {{"city", "Paris"}}, {1, 0});  // a dimension the schema lacks

  const QueryResult all = run("dimensions");
  EXPECT_EQ(all.header, (Row{"Dimension", "Cardinality"}));
  EXPECT_EQ(all.rows, (Rows{{"region", "2 values"}, {"device", "1 values"}, {"time", "0 values"}}));

  const QueryResult region = run("dimensions region");
  EXPECT_EQ(region.header, (Row{"region"}));
  EXPECT_EQ(region.rows, (Rows{{"EU"}, {"US"}}));
  EXPECT_EQ(run("dimensions city").rows, (Rows{{"Paris"}}));

  const QueryResult unknown = run("dimensions nowhere");
  EXPECT_EQ(unknown.header, (Row{"nowhere"}));
  EXPECT_TRUE(unknown.rows.empty());
}

}  // namespace
}  // namespace murv::sql
