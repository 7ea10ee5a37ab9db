// COMPARE (both forms), EXPLAIN, TRACK and NEAREST answered over small
// databases, checked cell by cell.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/query/compare.h"
#include "engine/sql/comparison_statements.h"
#include "engine/sql/executor.h"
#include "engine/sql/number_format.h"
#include "query/query_fixture.h"

namespace murv::sql {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class ExecutorTest : public query::testing::QueryDbTest {
 protected:
  QueryResult run(const std::string& text) { return query(*db_, engine_, text); }
  std::string error(const std::string& text) {
    return query::testing::error_of([&] { run(text); });
  }
  void SetUp() override {
    QueryDbTest::SetUp();
    for (const char* d : {"region", "channel", "shop", "time", "x"}) dim(d);
  }
  query::CompareResult direct(const std::string& variable, const std::string& a, const std::string& b) {
    return query::execute_compare(*db_, *engine_.cache, variable, {{"region", a}}, {{"region", b}});
  }

  query::QueryEngine engine_;
};

// Comparing a slice with itself makes every divergence 0 and the interval [0, 0]. Samples is the
// summed count, 1+2+3+4 = 10 per side. Because amount is a continuous variable, the table ends
// with a Wasserstein row and has no mover section.
TEST_F(ExecutorTest, CompareSliceWithItselfHasZeroDivergenceAndNoMovers) {
  cont("amount", 4);
  add("amount", {{"region", "US"}}, {1, 2, 3, 4});
  // The same text is on both sides of BETWEEN, so the same stored distribution is compared with
  // itself.
  const QueryResult r = run("compare amount between region:US and region:US");
  EXPECT_EQ(r.header, (std::vector<std::string>{"Metric", "Value"}));
  // H = -(0.1 log 0.1 + 0.2 log 0.2 + 0.3 log 0.3 + 0.4 log 0.4) = 1.84644.
  const Rows expected = {
      {"JSD", "0.000000"},          {"PSI", "0.000000"},          {"Hellinger", "0.000000"},
      {"KL(A→B)", "0.000000"},      {"KL(B→A)", "0.000000"},      {"Entropy(A)", "1.8464 bits"},
      {"Entropy(B)", "1.8464 bits"}, {"Samples", "10 vs 10"},     {"95% CI", "[0.0000, 0.0000]"},
      {"Wasserstein", "0.000000"},
  };
  // The vector comparison checks both the row order and each formatted cell.
  EXPECT_EQ(r.rows, expected);
}

TEST_F(ExecutorTest, CompareRendersByteForByte) {
  // A = (3/4, 1/4), B = (1/4, 3/4): M = (1/2, 1/2), so
  // JSD = 3/4 log2 1.5 - 1/4 = 0.188722, KL = 1/2 log2 3 = 0.792481 each way,
  // PSI = KL(A→B) + KL(B→A), Hellinger = sqrt(3)/2 - 1/2 = 0.366025.
  cat("channel", {"a", "b"});
  add("channel", {{"region", "EU"}}, {3, 1});
  add("channel", {{"region", "US"}}, {1, 3});
  // render_text pads each column to its widest cell plus two spaces, and draws the rule under the
  // header to the same widths. A blank row and a header row separate the metrics from the movers.
  const std::string text = render_text(run("compare channel between region:EU and region:US"));
  const std::string expected =
      "Metric              Value                                     \n"
      "──────────────────  ──────────────────────────────────────────\n"
      "JSD                 0.188722                                  \n"
      "PSI                 1.584963                                  \n"
      "Hellinger           0.366025                                  \n"
      "KL(A→B)             0.792481                                  \n"
      "KL(B→A)             0.792481                                  \n"
      "Entropy(A)          0.8113 bits                               \n"
      "Entropy(B)          0.8113 bits                               \n"
      "Samples             4 vs 4                                    \n"
      "95% CI              [0.0000, 0.7310]                          \n"
      "                                                              \n"
      "--- Top Movers ---                                            \n"
      "a                   -0.5000  (0.750 → 0.250)  contrib=0.0944  \n"
      "b                   +0.5000  (0.250 → 0.750)  contrib=0.0944  \n";
  EXPECT_EQ(text, expected);
}

// There are 25 categories, with A counting 1..25 and B counting 25..1, so each side totals 325.
// Only ten movers are listed. c100 and c124 have the same largest shift size with opposite signs,
// and c100 is listed first.
TEST_F(ExecutorTest, CompareShowsAtMostTenMoversAfterTheSeparators) {
  std::vector<std::string> names;
  std::vector<uint64_t> a, b;
  for (int i = 0; i < 25; ++i) {
    names.push_back("c" + std::to_string(100 + i));
    a.push_back(static_cast<uint64_t>(i + 1));
    b.push_back(static_cast<uint64_t>(25 - i));
  }
  cat("channel", names);
  add("channel", {{"region", "EU"}}, a);
  add("channel", {{"region", "US"}}, b);
  const QueryResult r = run("compare channel between region:EU and region:US");
  // A categorical variable gives nine metric rows, then one blank row, one header row and ten
  // mover rows, which is 21 in all.
  ASSERT_EQ(r.rows.size(), 9u + 2u + 10u);  // no Wasserstein row for categories
  EXPECT_EQ(r.rows[8][0], "95% CI");
  EXPECT_EQ(r.rows[9], (std::vector<std::string>{"", ""}));
  EXPECT_EQ(r.rows[10], (std::vector<std::string>{"--- Top Movers ---", ""}));
  // The largest shifts are at both ends: (1 - 25) / 325 for c100.
  EXPECT_EQ(r.rows[11][0], "c100");
  // rfind(prefix, 0) == 0 is a starts-with check, so only the contrib value at the end is left
  // unpinned. For c100 the shift is 25/325 - 1/325 = +0.0738.
  EXPECT_EQ(r.rows[11][1].rfind("+0.0738  (0.003 → 0.077)  contrib=", 0), 0u) << r.rows[11][1];
}

// Each WHERE pair is added to both sides of the comparison. Under web, EU (10, 0) and US (0, 10)
// share no bin, which gives the maximum base-2 JSD of 1. Under shop the two sides are identical,
// so the JSD is 0.
TEST_F(ExecutorTest, CompareAppliesFiltersToBothSides) {
  cont("amount", 2);
  add("amount", {{"region", "EU"}, {"channel", "web"}}, {10, 0});
  add("amount", {{"region", "US"}, {"channel", "web"}}, {0, 10});
  add("amount", {{"region", "EU"}, {"channel", "shop"}}, {10, 0});
  add("amount", {{"region", "US"}, {"channel", "shop"}}, {10, 0});
  // rows[0][1] holds the JSD value, because JSD is the first metric row.
  EXPECT_EQ(run("compare amount between region:EU and region:US where channel:web").rows[0][1], "1.000000");
  EXPECT_EQ(run("compare amount between region:EU and region:US where channel:shop").rows[0][1], "0.000000");
}

// Engine failures reach the caller without the "parse error: " prefix that syntax errors get. The
// three cases cover a value that exists but has no distribution for the variable, a value found
// nowhere, and a variable not in the schema.
TEST_F(ExecutorTest, EngineErrorsPassUnchanged) {
  cont("amount", 2);
  cat("channel", {"a"});
  add("amount", {{"region", "EU"}}, {1, 1});
  add("channel", {{"region", "EU"}}, {1});
  add("channel", {{"region", "US"}}, {1});
  // US occurs in the data, but not for amount.
  EXPECT_EQ(error("compare amount between region:EU and region:US"),
            R"(distribution not found for variable 'amount' and dimensions {"region": "US"})");
  EXPECT_EQ(error("compare amount between region:EU and region:XX"), "no data for region:XX");
  EXPECT_EQ(error("compare nothing between region:EU and region:EU"), "unknown variable 'nothing'");
}

// Region takes four values here, so there are six unordered pairs. Only EU, JP and US have amount
// data.
class AcrossTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    cont("amount", 2);
    cat("channel", {"web"});
    add("amount", {{"region", "EU"}}, {10, 0});
    add("amount", {{"region", "JP"}}, {5, 5});
    add("amount", {{"region", "US"}}, {0, 10});
    // APAC has no amount distribution, so every pair with it fails.
    add("channel", {{"region", "APAC"}}, {1});
  }
};

// EU and US share no bin, so their JSD is 1 and they rank first. EU against JP has M = (0.75,
// 0.25), which gives JSD = 0.5(0.415) + 0.5(0.2075) ≈ 0.311. JP against US is the mirror case and
// ties with it. Rows are sorted by JSD in descending order, ties keep their pair order, and the
// pairs that failed follow with N/A in every metric column.
TEST_F(AcrossTest, PairsSortedByJsdWithFailedPairsLast) {
  const QueryResult r = run("compare amount across region");
  EXPECT_EQ(r.header, (std::vector<std::string>{"Value A", "Value B", "JSD", "Hellinger", "PSI", "Samples"}));
  ASSERT_EQ(r.rows.size(), 6u);
  EXPECT_EQ(r.rows[0][0] + "," + r.rows[0][1] + "," + r.rows[0][2], "EU,US,1.000000");
  // (EU, JP) and (JP, US) tie and keep their pair order.
  EXPECT_EQ(r.rows[1][0] + "," + r.rows[1][1], "EU,JP");
  EXPECT_EQ(r.rows[2][0] + "," + r.rows[2][1], "JP,US");
  EXPECT_EQ(r.rows[1][2], r.rows[2][2]);
  EXPECT_EQ(r.rows[1][5], "10 vs 10");
  const Rows failed = {{"APAC", "EU", "N/A", "N/A", "N/A", "N/A"},
                       {"APAC", "JP", "N/A", "N/A", "N/A", "N/A"},
                       {"APAC", "US", "N/A", "N/A", "N/A", "N/A"}};
  EXPECT_EQ(Rows(r.rows.begin() + 3, r.rows.end()), failed);
}

// The filter is added to both references of every pair, and no stored amount key contains
// shop:web. All six pairs fail, and the rows stay in pair order from APAC,EU to JP,US.
TEST_F(AcrossTest, FiltersJoinEveryReference) {
  // No amount distribution has shop:web in its key, so every pair fails.
  add("channel", {{"shop", "web"}}, {1});
  const QueryResult r = run("compare amount across region where shop:web");
  ASSERT_EQ(r.rows.size(), 6u);
  for (const auto& row : r.rows) EXPECT_EQ(row[2], "N/A");
  EXPECT_EQ(r.rows[0][0] + "," + r.rows[0][1], "APAC,EU");
  EXPECT_EQ(r.rows[5][0] + "," + r.rows[5][1], "JP,US");
}

// Region is declared in SetUp but never used here. The error checked is for x, whose only value is
// "only", so the pairwise statement cannot form a pair. A dimension that was never declared gives
// a different error.
TEST_F(ExecutorTest, AcrossNeedsTwoValues) {
  cont("amount", 2);
  add("amount", {{"x", "only"}}, {1, 1});
  EXPECT_EQ(error("compare amount across x"), "dimension 'x' has fewer than 2 values for pairwise comparison");
  EXPECT_EQ(error("compare amount across nowhere"), "unknown dimension 'nowhere'");
}

// Amount is identical on both sides, so channel holds all of the divergence. The rows are TOTAL,
// then channel, then channel's five largest movers, then amount, which makes eight. Channel has 36
// samples, its counts being 1+…+8. Its entropy over (8..1)/36 is 2.7942 bits. Mover a goes from
// 8/36 to 1/36, a shift of -7/36 = -0.1944.
TEST_F(ExecutorTest, ExplainListsTotalThenVariablesWithFiveMovers) {
  cont("amount", 2);
  cat("channel", {"a", "b", "c", "d", "e", "f", "g", "h"});
  add("amount", {{"region", "EU"}}, {4, 4});
  add("amount", {{"region", "US"}}, {4, 4});
  add("channel", {{"region", "EU"}}, {8, 7, 6, 5, 4, 3, 2, 1});
  add("channel", {{"region", "US"}}, {1, 2, 3, 4, 5, 6, 7, 8});
  const QueryResult r = run("explain region:EU vs region:US");
  EXPECT_EQ(r.header, (std::vector<std::string>{"Variable", "JSD", "Fraction", "H(A)", "H(B)", "Samples"}));
  ASSERT_EQ(r.rows.size(), 1u + 1u + 5u + 1u);
  // All of the divergence is channel's.
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"TOTAL", r.rows[1][1], "100.0%", "", "", ""}));
  EXPECT_EQ(r.rows[1][5], "36 vs 36");
  EXPECT_EQ(r.rows[1][0], "channel");
  EXPECT_EQ(r.rows[1][2], "100.0%");
  EXPECT_EQ(r.rows[1][3], "2.7942");
  // Largest |shift| first: a and h (7/36 each), then b and g.
  EXPECT_EQ(r.rows[2][0], "  a");
  EXPECT_EQ(r.rows[2][1], "-0.1944");
  EXPECT_EQ(r.rows[2][2].substr(0, 8), "contrib=");
  EXPECT_EQ(r.rows[3][0], "  h");
  EXPECT_EQ(r.rows[3][1], "+0.1944");
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(r.rows[i][3] + r.rows[i][4] + r.rows[i][5], "");
  // Amount's counts of (4, 4) give exactly 1 bit of entropy on each side.
  EXPECT_EQ(r.rows[7], (std::vector<std::string>{"amount", "0.000000", "0.0%", "1.0000", "1.0000", "8 vs 8"}));

  // With tests: channel's counts differ clearly, amount's not at all.
  const QueryResult t = run("explain region:EU vs region:US with tests");
  EXPECT_EQ(t.header, (std::vector<std::string>{"Variable", "JSD", "Fraction", "H(A)", "H(B)", "Samples",
                                                "p-value (adj.)", "Drifted"}));
  EXPECT_EQ(t.rows[1][7], "yes");
  EXPECT_EQ(t.rows[2][6] + t.rows[2][7], "");  // mover rows stay blank
  EXPECT_EQ(t.rows[7][6], "1");
  EXPECT_EQ(t.rows[7][7], "no");
}

TEST(DriftCell, MarksOnlyStepsAboveTheThreshold) {
  const struct {
    double drift;
    const char* cell;
  } cases[] = {
      {0.0, "0.0000"},
      {0.05, "0.0500"},
      {0.0501, "0.0501 ← shift to t2"},
      {1.0, "1.0000 ← shift to t2"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf ← shift to t2"},
  };
  for (const auto& c : cases) EXPECT_EQ(drift_cell(c.drift, "t2"), c.cell) << c.drift;
}

// With one bucket there is no next bucket, so the drift cell is empty. Counts of (1, 1) give 1 bit
// of entropy and 2 samples.
TEST_F(ExecutorTest, TrackWithOneBucket) {
  cont("amount", 2);
  add("amount", {{"region", "US"}, {"time", "2024-01"}}, {1, 1});
  const QueryResult r = run("track amount from region:US");
  EXPECT_EQ(r.header, (std::vector<std::string>{"Time", "Entropy", "Samples", "Drift to next (JSD)"}));
  EXPECT_EQ(r.rows, (Rows{{"2024-01", "1.0000", "2", ""}}));
}

// The buckets t1..t8 alternate between (10, 11) and (11, 10), and each step has JSD 0.0016, which
// is under the marker threshold. The step from t8 (11, 10) to t9 (0, 21) crosses the threshold.
// That step is marked and also repeated as an event row after a blank row.
TEST_F(ExecutorTest, TrackMarksShiftsAndListsEvents) {
  cont("amount", 2);
  cont("price", 2);
  // Eight buckets alternate between two close shapes, the ninth jumps.
  for (int i = 1; i <= 8; ++i) {
    const std::vector<uint64_t> counts = i % 2 ? std::vector<uint64_t>{10, 11} : std::vector<uint64_t>{11, 10};
    add("amount", {{"region", "US"}, {"time", "t" + std::to_string(i)}}, counts);
  }
  add("amount", {{"region", "US"}, {"time", "t9"}}, {0, 21});
  add("price", {{"region", "US"}, {"time", "t1"}}, {1, 1});

  const QueryResult r = run("track amount from region:US");
  // The table has nine bucket rows, one blank separator row and one event row.
  ASSERT_EQ(r.rows.size(), 9u + 1u + 1u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(r.rows[i][0], "t" + std::to_string(i + 1));
    EXPECT_EQ(r.rows[i][2], "21");
    EXPECT_EQ(r.rows[i][3], "0.0016") << i;  // small steps: no marker
  }
  EXPECT_EQ(r.rows[7][0], "t8");
  // substr(6) skips the 6-character value such as "0.xxxx", leaving only the marker text.
  EXPECT_EQ(r.rows[7][3].substr(6), " ← shift to t9");
  // A single occupied bin has entropy zero, printed without a sign; the
  // last bucket has no step.
  EXPECT_EQ(r.rows[8], (std::vector<std::string>{"t9", "0.0000", "21", ""}));
  EXPECT_EQ(r.rows[9], (std::vector<std::string>{"", "", "", ""}));
  EXPECT_EQ(r.rows[10][0], "t8 → t9");
  // The event row repeats the same 6-character JSD that appears in t8's drift cell.
  EXPECT_EQ(r.rows[10][1], "JSD=" + r.rows[7][3].substr(0, 6));
  EXPECT_EQ(r.rows[10][3].rfind("drift exceeded threshold ", 0), 0u);
  // Stored buckets that are no dates cannot be re-bucketed.
  EXPECT_EQ(error("track amount from region:US granularity monthly"),
            "cannot put time value 't1' into a monthly bucket");
  EXPECT_EQ(error("track amount from region:US granularity hourly"),
            "unknown granularity 'hourly'; supported: daily, weekly, monthly, yearly");

  // The statement's variable wins over one carried inside the pair.
  EXPECT_EQ(run("track amount from region:US/variable:price").rows, run("track amount from region:US").rows);
}

// Seen from US (10, 10), the amount shapes are APAC (9, 11), then EU (12, 8), then JP (20, 0), in
// order of increasing distance. The price shapes (2,1), (3,1) and (4,1) move further from US's
// (1,1) in the order EU, JP, APAC.
class NearestTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    cont("amount", 2);
    cont("price", 2);
    add("amount", {{"region", "US"}}, {10, 10});
    add("amount", {{"region", "EU"}}, {12, 8});
    add("amount", {{"region", "JP"}}, {20, 0});
    add("amount", {{"region", "APAC"}}, {9, 11});
    add("price", {{"region", "US"}}, {1, 1});
    add("price", {{"region", "EU"}}, {2, 1});
    add("price", {{"region", "JP"}}, {3, 1});
    add("price", {{"region", "APAC"}}, {4, 1});
  }
};

// The reference values come from direct calls to execute_compare formatted with six decimals, so
// the ranking reuses the engine's own numbers. The metric name is matched without regard to case
// ("pSi"), and the header shows it in upper case.
TEST_F(NearestTest, RanksOtherValuesByMetric) {
  const QueryResult r = run("nearest region:US on region limit 2");
  EXPECT_EQ(r.header, (std::vector<std::string>{"region", "JSD", "Samples"}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0][0], "APAC");
  EXPECT_EQ(r.rows[1][0], "EU");
  EXPECT_EQ(r.rows[0][1], fixed(direct("amount", "US", "APAC").jsd, 6));
  EXPECT_EQ(r.rows[0][2], "20");

  const QueryResult h = run("nearest region:US on region using Hellinger");
  EXPECT_EQ(h.header, (std::vector<std::string>{"region", "HELLINGER", "Samples"}));
  ASSERT_EQ(h.rows.size(), 3u);
  EXPECT_EQ(h.rows[2][0], "JP");
  EXPECT_EQ(h.rows[2][1], fixed(direct("amount", "US", "JP").hellinger, 6));

  const QueryResult p = run("nearest region:US on region using pSi limit 1");
  EXPECT_EQ(p.header[1], "PSI");
  EXPECT_EQ(p.rows, (Rows{{"APAC", fixed(direct("amount", "US", "APAC").psi, 6), "20"}}));

  // Wasserstein ranks by the distance in the variable's units.
  const QueryResult w = run("nearest region:US on region using wasserstein limit 1");
  EXPECT_EQ(w.header[1], "WASSERSTEIN");
  // The wasserstein field is optional, and it is dereferenced here because amount is continuous.
  EXPECT_EQ(w.rows[0][1], fixed(*direct("amount", "US", w.rows[0][0]).wasserstein, 6));

  // MIN SAMPLES leaves out small slices.
  add("amount", {{"region", "OCE"}}, {10, 10});
  EXPECT_EQ(run("nearest region:US on region limit 1").rows[0][0], "OCE");
  EXPECT_EQ(run("nearest region:US on region limit 1 min samples 21").rows, (Rows{}));
  EXPECT_EQ(run("nearest region:US on region limit 1 min samples 20").rows[0][0], "OCE");
}

TEST_F(NearestTest, VariablePairPicksTheVariable) {
  // Prices drift away from US in the order EU, JP, APAC; US itself is left
  // out like any target value.
  const QueryResult r = run("nearest region:US/variable:price on region limit 10");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0][0] + r.rows[1][0] + r.rows[2][0], "EUJPAPAC");
  // Without the segment the schema's first variable, amount, is compared.
  EXPECT_EQ(run("nearest region:US on region").rows[0][0], "APAC");
}

// Unlike COMPARE ACROSS, which shows N/A for a failed pair, NEAREST stops at the first failing
// candidate and rethrows the engine's message. ZZ exists only through price, so its amount lookup
// fails.
TEST_F(NearestTest, Failures) {
  EXPECT_EQ(error("nearest region:US/oops on region"), "parse error: invalid reference segment 'oops'");
  EXPECT_EQ(error("nearest region:US on region using kl"),
            "parse error: unknown metric 'kl'; supported: jsd, psi, hellinger, wasserstein");
  // The candidate ZZ has no amount distribution: its comparison ends the
  // statement with the engine's error.
  add("price", {{"region", "ZZ"}}, {1, 1});
  EXPECT_EQ(error("nearest region:US on region using psi"),
            R"(distribution not found for variable 'amount' and dimensions {"region": "ZZ"})");
}

// No variables are defined, so region:US occurs in no key, and the slice check fails before any
// variable is chosen.
TEST_F(ExecutorTest, NearestWithoutAnyVariable) {
  // The slice is checked first: without variables no value occurs.
  EXPECT_EQ(error("nearest region:US on region"), "no data for region:US");
}

}  // namespace
}  // namespace murv::sql
