// Statements give the same answers whether the database has read nothing
// yet (a fresh open: each statement reads only the chunks and index parts
// it needs) or everything.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/sql/executor.h"
#include "query/query_fixture.h"
#include "tests/engine/database_contents.h"

namespace murv::sql {
namespace {

// Adds nothing of its own: cont, cat, dim, add, db_ and dir_ come from the shared query fixture.
class PartlyReadTest : public query::testing::QueryDbTest {};

TEST_F(PartlyReadTest, StatementsAnswerAlikeOnAFreshOpenAndAfterReadingEverything) {
  // Declares both variables and both dimensions before any data is added.
  cont("amount", 6, {0.0, 6.0});
  cat("channel", {"web", "shop", "phone"});
  dim("region");
  dim("day", "daily");
  // Fixed seed, so the data and every answer are the same from run to run.
  std::mt19937 rng(11);
  // 2 variables x 30 regions x 40 days: 2,400 distributions over 3 chunks.
  for (int r = 0; r < 30; ++r) {
    for (int d = 0; d < 40; ++d) {
      char day[16];
      // d / 28 and d % 28 spread the 40 days over two months: d = 30 gives month 2, day 3.
      std::snprintf(day, sizeof day, "2024-%02d-%02d", 1 + d / 28, 1 + d % 28);
      const core::DimensionKey key{{"day", day}, {"region", "r" + std::to_string(r)}};
      add("amount", key, {rng() % 4, rng() % 4, rng() % 4, rng() % 4, rng() % 4, rng() % 4});
      add("channel", key, {rng() % 5, rng() % 5, rng() % 5}, rng() % 2);
    }
  }
  // Flushing and then dropping the writable handle leaves everything on disk, so each read-only
  // open below starts from the files alone.
  db_->flush();
  db_.reset();

  const std::vector<std::string> statements = {
      "COMPARE amount BETWEEN region:r3 AND region:r17",
      "COMPARE channel BETWEEN day:2024-01-05/region:r2 AND day:2024-02-05/region:r2",
      "COMPARE amount ACROSS region WHERE day:2024-01-09",
      "TEST channel BETWEEN region:r1 AND region:r29 WHERE day:2024-02-01",
      "EXPLAIN region:r4 VS region:r5 WITH TESTS",
      "TRACK amount FROM region:r7 OVER day GRANULARITY weekly",
      "NEAREST region:r8 ON region LIMIT 4",
      "SHOW channel AT region:r9/day:2024-01-20",
      "RANK amount BY ENTROPY OVER region WHERE day:2024-01-03",
      "PAIRWISE region ON channel MIN SAMPLES 5",
      "DIMENSIONS region",
      "STATS",
  };
  query::QueryEngine engine;
  auto whole = storage::Database::open(dir_, storage::OpenOptions::read_only());
  // Listing every distribution, 2 variables x 30 regions x 40 days, makes this handle read
  // everything before any statement runs.
  ASSERT_EQ(test_support::all_distributions(*whole).size(), 2400u);
  for (const std::string& text : statements) {
    SCOPED_TRACE(text);
    // A new handle and engine for each statement, so nothing read or cached by an earlier
    // statement helps the next one.
    auto fresh = storage::Database::open(dir_, storage::OpenOptions::read_only());
    query::QueryEngine fresh_engine;
    QueryResult got;
    // The statement must finish without an exception; if one is thrown, its text appears in the
    // failure.
    ASSERT_EQ(query::testing::error_of([&] { got = query(*fresh, fresh_engine, text); }), "<no error>");
    // The fully read side reuses a single engine for all statements, while the fresh side gets a
    // new one each time.
    EXPECT_EQ(got, query(*whole, engine, text));
  }
}

}  // namespace
}  // namespace murv::sql
