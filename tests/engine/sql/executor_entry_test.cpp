// The statement entry point: parse errors, dispatch, EXPORT, and the helpers
// the statements share.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/sql/dependence_statements.h"
#include "engine/sql/executor.h"
#include "engine/sql/parser.h"
#include "engine/sql/upper_case.h"
#include "query/query_fixture.h"

namespace murv::sql {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Region is declared with itself as source and no granularity. Amount (3, 4) and channel (1, 2)
// give two distributions and 10 counts in total, which the nested EXPORT below depends on.
class EntryTest : public query::testing::QueryDbTest {
 protected:
  void SetUp() override {
    QueryDbTest::SetUp();
    cont("amount", 2);
    cat("channel", {"web", "shop"});
    db_->define_dimension({"region", "region", std::nullopt});
    add("amount", {{"region", "US"}}, {3, 4});
    add("channel", {{"region", "US"}}, {1, 2});
  }
  QueryResult run(const std::string& text) { return query(*db_, engine_, text); }
  std::string error(const std::string& text) {
    return query::testing::error_of([&] { run(text); });
  }

  query::QueryEngine engine_;
};

// parse must throw SyntaxError for each text. The message is set only in the catch block, so the
// ASSERT fails if parse accepts the text. The entry point must then report exactly "parse error: "
// followed by that message.
TEST_F(EntryTest, SyntaxErrorsArePrefixed) {
  for (const char* text : {"", "   ", "compare amount region:US", "export stats as xml", "where x:y"}) {
    std::string message;
    try {
      parse(text);
    } catch (const SyntaxError& e) {
      message = e.message();
    }
    ASSERT_FALSE(message.empty()) << text;
    EXPECT_EQ(error(text), "parse error: " + message) << text;
  }
  EXPECT_EQ(error(""), "parse error: empty query");
}

// EXPORT passes the inner statement's execution error through unchanged and adds no prefix of its
// own.
TEST_F(EntryTest, ExecutionErrorsAreNotPrefixed) {
  EXPECT_EQ(error("show amount at region:EU"), "no data for region:EU");
  EXPECT_EQ(error("export show amount at region:EU as json"), "no data for region:EU");
}

// outcome turns either a rendered table or an EngineError's full text into one string. Success and
// failure are therefore compared the same way.
TEST_F(EntryTest, DependenceStatementsGoToTheirExecutors) {
  // Whatever those executors answer, the entry point answers the same.
  const auto outcome = [](const std::function<QueryResult()>& f) {
    try {
      return render_text(f());
    } catch (const EngineError& e) {
      return "error: " + e.full();
    }
  };
  const struct {
    const char* text;
    std::function<QueryResult(const Statement&)> direct;
  } cases[] = {
      {"mi amount channel at region:US",
       [&](const Statement& s) { return execute_mi(*db_, engine_, std::get<Statement::Mi>(s.kind)); }},
      {"cmi amount channel given region",
       [&](const Statement& s) { return execute_cmi(*db_, engine_, std::get<Statement::Cmi>(s.kind)); }},
      {"correlations limit 3",
       [&](const Statement& s) {
         return execute_correlations(*db_, engine_, std::get<Statement::Correlations>(s.kind));
       }},
      {"pairwise region on amount",
       [&](const Statement& s) { return execute_pairwise(*db_, engine_, std::get<Statement::Pairwise>(s.kind)); }},
  };
  for (const auto& c : cases) {
    // Each text is parsed once, and std::get picks the variant kind the matching executor expects.
    const Statement s = parse(c.text);
    EXPECT_EQ(outcome([&] { return run(c.text); }), outcome([&] { return c.direct(s); })) << c.text;
  }
}

// EXPORT returns a one-cell table headed "Output", holding to_csv or to_json of the inner result.
// The uppercase statement shows that keywords are matched without regard to case.
TEST_F(EntryTest, ExportRendersTheInnerTable) {
  const QueryResult stats = run("stats");
  EXPECT_EQ(run("export stats as csv"), (QueryResult{{"Output"}, {{to_csv(stats)}}}));
  EXPECT_EQ(run("EXPORT SCHEMA AS JSON"), (QueryResult{{"Output"}, {{to_json(run("schema"))}}}));

  // The inner CSV holds line feeds, so the outer CSV quotes it.
  const QueryResult twice = run("export export stats as csv as csv");
  ASSERT_EQ(twice.rows.size(), 1u);
  EXPECT_EQ(twice.rows[0][0],
            "Output\n\"Stat,Value\nDistributions,2\nTotal counts,10\nVariables,2\nDimensions,1\n\"\n");
}

TEST_F(EntryTest, QuotedValuesReachTheDataWhole) {
  // Values holding "/", ":", spaces and quotes, and a dimension name with a
  // space, are asked about through double quotes.
  db_->define_dimension({"site name", "site name", std::nullopt});
  add("amount", {{"site name", "Farm \"A\"/2:b\\c"}}, {1, 0});
  add("amount", {{"site name", "plain"}}, {0, 1});
  const QueryResult r = run(R"(compare amount between "site name":"Farm \"A\"/2:b\\c" and "site name":plain)");
  EXPECT_EQ(r.rows[0], (Row{"JSD", "1.000000"}));
  EXPECT_EQ(r.rows[7], (Row{"Samples", "1 vs 1"}));
  // Unquoted, the same text is two pairs, as it always was.
  EXPECT_EQ(error("show amount at region:US/site name:plain"), "parse error: invalid reference segment 'site'");
  // "site:plain" parses correctly but names a dimension that was never declared.
  EXPECT_EQ(error("show amount at region:US/site:plain"), "unknown dimension 'site'");
  EXPECT_EQ(run(R"(SHOW "amount" AT "region":"US")").rows, run("show amount at region:US").rows);
}

// to_upper applies full case mapping: ß becomes SS, µ becomes Greek capital mu, and final sigma
// becomes Σ. Uncased scripts pass through unchanged, and an invalid byte is copied as it is.
// equals_ascii_ci folds only ASCII letters and needs equal lengths, so a trailing space or a
// non-ASCII byte never matches.
TEST(UpperCase, MetricNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"jsd", "JSD"},
      {"Hellinger", "HELLINGER"},
      {"kl_2", "KL_2"},
      {"straße", "STRASSE"},
      {"ÿ µ é", "Ÿ Μ É"},
      {"σς", "ΣΣ"},
      {"ёж", "ЁЖ"},
      {"日本", "日本"},
      {"a\xFF" "b", "A\xFF" "B"},  // a stray byte is copied
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
  EXPECT_TRUE(equals_ascii_ci("HeLLinger", "hellinger"));
  EXPECT_FALSE(equals_ascii_ci("psi ", "psi"));
  EXPECT_FALSE(equals_ascii_ci("ps\xC9", "psi"));
}

}  // namespace
}  // namespace murv::sql
