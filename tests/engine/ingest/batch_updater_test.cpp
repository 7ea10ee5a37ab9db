/*
 * Tests the ingestion path that turns date text into dimension buckets, maps rows onto a schema
 * and counts them in batches into the histograms, category tables and joint tables of a
 * storage::Database. Most tests build rows with RowSetBuilder and pass them to
 * IngestionPipeline::ingest_rows_internal with an identity mapping and a batch size. They then
 * check the returned IngestReport, the stored distributions and the raw log. Other tests cover the
 * read-only refusal, oversized bin counts, saturation at the uint64 maximum, counting into a
 * reopened database, a stored table of the wrong kind and choosing a reader by file extension.
 */
#include <gtest/gtest.h>

#include <limits>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/core/error.h"
#include "engine/ingest/batch_updater.h"
#include "engine/ingest/date_bucket.h"
#include "engine/ingest/pipeline.h"
#include "engine/ingest/row_set.h"
#include "test_support.h"
#include "storage/codec_fixtures.h"
#include "tests/engine/database_contents.h"

namespace murv::ingest {
namespace {

namespace fs = std::filesystem;

// Each case gives a raw value, an optional granularity and the bucket text expected. Only the
// exact lowercase names daily, weekly, monthly and yearly change a value: "hourly", "Monthly" and
// no granularity leave it as given. Text that is not a valid year-month-day date also passes
// through unchanged, for example "03/07/2024" or "2023-02-29". Weekly buckets use ISO week-years:
// 2021-01-03 belongs to 2020-W53 and 2024-12-30 to 2025-W01.
TEST(DateBucketTest, Granularities) {
  struct Case {
    const char* value;
    std::optional<std::string> granularity;
    const char* expected;
  } cases[] = {
      {"2024-03-07", "daily", "2024-03-07"},
      {"2024-03-07", "weekly", "2024-W10"},
      {"2024-03-07", "monthly", "2024-03"},
      {"2024-03-07", "yearly", "2024"},
      {"2024-03-31T23:59:59", "monthly", "2024-03"},
      {"2024-3-7", "daily", "2024-03-07"},
      {"03/07/2024", "monthly", "03/07/2024"},
      {"2024-03-07", "hourly", "2024-03-07"},
      {"2024-03-07", "Monthly", "2024-03-07"},
      {"2024-03-07", std::nullopt, "2024-03-07"},
      {" 2024-03-07", "daily", "2024-03-07"},
      {"2024-03-07 08:00:00", "daily", "2024-03-07"},
      {"2024-03-07T08:00:00.5", "daily", "2024-03-07"},
      {"2023-02-29", "daily", "2023-02-29"},
      {"2024-02-29", "yearly", "2024"},
      {"2021-01-03", "weekly", "2020-W53"},
      {"2024-12-30", "weekly", "2025-W01"},
      {"2021-01-04", "weekly", "2021-W01"},
      {"2020-12-31", "weekly", "2020-W53"},
      {"2019", "yearly", "2019"},
  };
  for (const auto& c : cases) {
    // The value and the granularity are streamed into the failure message, so a mismatch names its
    // case.
    EXPECT_EQ(normalize_dimension_value(c.value, c.granularity), c.expected)
        << c.value << " " << c.granularity.value_or("<none>");
  }
}

using test_support::slurp;

class BatchTest : public test_support::TempDirTest {
 protected:

  // Builds a continuous variable with `bins` equal-width bins over the range `r`.
  static core::VariableDefinition cont(std::string name, uint32_t bins, core::Range r) {
    return {std::move(name), core::VariableType{core::VariableType::Continuous{bins, r}}};
  }
  // Builds a categorical variable; judging by the joint test below, `unknown` decides whether
  // values outside `cats` are counted as unknown.
  static core::VariableDefinition cat(std::string name, std::vector<std::string> cats, bool unknown) {
    return {std::move(name), core::VariableType{core::VariableType::Categorical{std::move(cats), unknown}}};
  }
  // Builds a one-row RowSet holding a single cell. finish() is called on a moved builder, so the
  // builder must not be used after it.
  static RowSet single_row(std::string_view column, Cell value) {
    RowSetBuilder b;
    b.begin_row();
    b.add(column, value);
    b.end_row();
    return std::move(b).finish();
  }
  // The error text of counting `rows` in batches of 10, or "<no error>".
  static std::string count_error(storage::Database& db, const RowSet& rows) {
    try {
      // Counts with the identity mapping and no flag set, as most tests below do.
      IngestionPipeline::ingest_rows_internal(db, rows, identity_mapping(db.schema()), 10, false);
    } catch (const EngineError& e) {
      return e.full();
    }
    return "<no error>";
  }
};

TEST_F(BatchTest, ResolvesValuesIntoBinsCategoriesAndJoints) {
  auto db = storage::Database::create(dir_);
  db->define_variable(cont("x", 10, {0, 100}));
  db->define_variable(cat("c", {"a", "b", "7"}, true));
  db->define_variable(cat("s", {"a", "b"}, false));
  // Defines the dimension "month", fed by the column "day" with monthly granularity, so each March
  // date lands in the slice "2024-03".
  db->define_dimension({"month", "day", std::string("monthly")});
  db->define_joint("s", "c");

  RowSetBuilder b;
  auto row = [&](std::vector<std::pair<std::string, Cell>> cells) {
    b.begin_row();
    for (auto& [k, v] : cells) b.add(k, v);
    b.end_row();
  };
  row({{"day", Cell::text("2024-03-07")}, {"x", Cell::float64(100)}, {"c", Cell::text("a")}, {"s", Cell::text("b")}});
  row({{"day", Cell::text("2024-03-31T23:59:59")}, {"x", Cell::text("250")}, {"c", Cell::int64(7)}, {"s", Cell::text("z")}});
  row({{"day", Cell::text("2024-03-01")}, {"x", Cell::int64(-3)}, {"c", Cell::boolean(true)}, {"s", Cell::int64(1)}});
  row({{"day", Cell::text("2024-04-01")}, {"x", Cell::text("abc")}, {"c", Cell::float64(2.5)}, {"s", Cell::null()}});
  row({{"x", Cell::float64(1)}});  // lacks the dimension column: dropped by the mapping
  RowSet rows = std::move(b).finish();

  // The batch size is 3, so the four usable rows are counted as one batch of three March rows and
  // one batch holding the April row.
  IngestReport rep = IngestionPipeline::ingest_rows_internal(*db, rows, identity_mapping(db->schema()), 3, false);
  EXPECT_EQ(rep.total_rows, 5u);
  EXPECT_EQ(rep.processed_rows, 4u);
  EXPECT_EQ(rep.skipped_rows, 1u);
  // 250 and -3 lie outside [0, 100]; 100 itself is inside.
  EXPECT_EQ(rep.clipped, (std::vector<std::pair<std::string, uint64_t>>{{"x", 2}}));
  // Batches of 3 and 1 rows: (x, c, s) for March, then x... nothing for April except c.
  EXPECT_EQ(rep.distributions_updated, 3u + 1u);

  const auto* x = db->find_distribution_by_reference("x", {{"month", "2024-03"}});
  ASSERT_NE(x, nullptr);
  // With ten bins of width 10 over [0, 100], the value 100 falls in bin 9 and 250 is clipped into
  // bin 9. The value -3 is clipped into bin 0. "abc" is not counted, which leaves sample_count at
  // 3.
  EXPECT_EQ(x->repr.histogram()->bin_counts, (std::vector<uint64_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(x->sample_count, 3u);
  EXPECT_EQ(db->find_distribution_by_reference("x", {{"month", "2024-04"}}), nullptr);
  const auto* c = db->find_distribution_by_reference("c", {{"month", "2024-03"}});
  // "a" is category 0, and the integer 7 matches the text category "7" at index 2. The boolean
  // true matches nothing and becomes c's one unknown, because c allows unknown values.
  EXPECT_EQ(c->repr.categorical()->counts, (std::vector<uint64_t>{1, 0, 1}));
  EXPECT_EQ(c->repr.categorical()->unknown_count, 1u);
  const auto* c4 = db->find_distribution_by_reference("c", {{"month", "2024-04"}});
  // The April row's 2.5 matches no category of c, so it is counted as unknown.
  EXPECT_EQ(c4->repr.categorical()->unknown_count, 1u);
  const auto* s = db->find_distribution_by_reference("s", {{"month", "2024-03"}});
  // Only "b" (index 1) counts. "z" and the integer 1 match no category of s, and the null cell is
  // not counted.
  EXPECT_EQ(s->repr.categorical()->counts, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(s->repr.total_count(), 1u);  // unknown values are not counted without allow_unknown

  // Joint of (s, c): stored as (c, s); only the first row has both values
  // as known category texts.
  const auto* j = db->get_joint_distribution("s", "c", {{"month", "2024-03"}});
  ASSERT_NE(j, nullptr);
  const auto& t = std::get<core::JointRepr::ContingencyTable>(j->repr.value);
  // Rows follow c's three categories and columns follow s's two: c="a" is row 0 and s="b" is
  // column 1.
  EXPECT_EQ(t.counts, (std::vector<std::vector<uint64_t>>{{0, 1}, {0, 0}, {0, 0}}));
  EXPECT_EQ(j->sample_count, 1u);

  // Each logged record holds the row's variable values as JSON with sorted keys, but not the
  // dimension column.
  const std::string log = slurp(dir_ / "raw" / "log_000001.raw");
  EXPECT_EQ(log.substr(0, log.find('\n') + 1), "{\"payload\":{\"c\":\"a\",\"s\":\"b\",\"x\":100.0},\"record_id\":1}\n");
  EXPECT_NE(log.find("{\"payload\":{\"c\":2.5,\"s\":null,\"x\":\"abc\"},\"record_id\":4}\n"), std::string::npos);
  // The four mapped rows took record ids 1 to 4, and the row dropped by the mapping got none, so
  // the next id is 5.
  EXPECT_EQ(db->meta().next_raw_record_id, 5u);
}

TEST_F(BatchTest, ReadOnlyDatabaseRefusesCounting) {
  {
    auto db = storage::Database::create(dir_);
    db->define_variable(cont("x", 2, {0, 1}));
    // The database is flushed before it goes out of scope, so the reopened copy sees the variable
    // x.
    db->flush();
  }
  auto db = storage::Database::open(dir_, storage::OpenOptions::read_only());
  EXPECT_EQ(count_error(*db, single_row("x", Cell::float64(0.5))), "database opened in read-only mode");
  // The refused call must not write anything to the raw log.
  EXPECT_EQ(slurp(dir_ / "raw" / "log_000001.raw"), "");
  // An empty batch succeeds even read-only.
  RowSet none;
  EXPECT_EQ(IngestionPipeline::ingest_rows_internal(*db, none, identity_mapping(db->schema()), 10, false).total_rows, 0u);
}

TEST_F(BatchTest, BatchesOfTheGivenSize) {
  auto db = storage::Database::create(dir_, {.raw_log = false, .open = {}});
  db->define_variable(cont("x", 2, {0, 2}));
  RowSetBuilder b;
  for (int i = 0; i < 25; ++i) {
    b.begin_row();
    b.add("x", Cell::int64(i % 2));
    b.end_row();
  }
  RowSet rows = std::move(b).finish();
  for (size_t batch : {size_t{10}, size_t{0}}) {
    // Before the first run no distribution exists, so the base version is taken as 1 and the run
    // must leave version 4.
    auto before = (db->distribution_count() == 0) ? 1 : db->distribution_at(0).version;
    IngestReport rep = IngestionPipeline::ingest_rows_internal(*db, rows, identity_mapping(db->schema()), batch, false);
    // 25 rows in batches of 10 make batches of 10, 10 and 5, and each batch raises the version
    // once.
    const uint64_t batches = batch == 0 ? 25 : 3;  // 0 is taken as 1
    EXPECT_EQ(rep.processed_rows, 25u);
    EXPECT_EQ(rep.distributions_updated, batches);
    EXPECT_EQ(db->distribution_at(0).version, before + batches);
  }
  // Each run counts thirteen 0s (bin 0) and twelve 1s (bin 1), and the two runs together give 26
  // and 24.
  EXPECT_EQ(db->distribution_at(0).repr.histogram()->bin_counts, (std::vector<uint64_t>{26, 24}));
}

TEST_F(BatchTest, HugeBinCountsFromADamagedSchemaAreRefused) {
  auto db = storage::Database::create(dir_, {.raw_log = false, .open = {}});
  // A bin count of four billion must be refused with an error rather than counted.
  db->define_variable(cont("x", 4000000000u, {0, 1}));
  EXPECT_EQ(count_error(*db, single_row("x", Cell::float64(0.5))),
            "variable 'x' has too many bins to count (4000000000)");
}

// Counts one short of 2^64 - 1 stay at 2^64 - 1 when more rows arrive:
// never wrapped to a small number.
TEST_F(BatchTest, CountsSaturateInsteadOfWrapping) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  auto db = storage::Database::create(dir_, {.raw_log = false, .open = {}});
  db->define_variable(cat("c", {"a", "b"}, true));
  db->define_variable(cont("x", 2, {0, 2}));
  db->define_joint("c", "x");
  const core::DimensionKey none;
  const size_t c = db->ensure_distribution_position("c", none);
  const size_t x = db->ensure_distribution_position("x", none);
  const std::vector<uint64_t> near_top = {kTop - 1, 0};
  // The slices are filled directly to one below the top, so that the rows below push them past it.
  db->increment_at(c, storage::CountDelta::Kind::Categorical, near_top, kTop - 1);
  db->increment_at(x, storage::CountDelta::Kind::Histogram, near_top, 0);
  auto& joint = db->joint_at(db->ensure_joint_position("c", "x", none));
  // Because x is continuous, the joint of c and x is held as conditional histograms. The first
  // histogram's first bin, which the rows with x = 0.5 reach, is set one below the top.
  auto& table = std::get<core::JointRepr::ConditionalHistograms>(joint.repr.value);
  table.histograms[0].histogram()->bin_counts[0] = kTop - 1;
  table.histograms[0].histogram()->total_count = kTop - 1;
  table.total_count = joint.sample_count = kTop - 1;

  RowSetBuilder b;
  for (const char* value : {"a", "a", "a", "z", "z"}) {
    b.begin_row();
    b.add("c", Cell::text(value));
    b.add("x", Cell::float64(0.5));
    b.end_row();
  }
  RowSet rows = std::move(b).finish();
  // A batch size of 2 spreads the five rows over three batches, so the saturation has to hold
  // across several additions.
  IngestionPipeline::ingest_rows_internal(*db, rows, identity_mapping(db->schema()), 2, false);

  const auto& cc = *db->distribution_at(c).repr.categorical();
  EXPECT_EQ(cc.counts, (std::vector<uint64_t>{kTop, 0}));
  EXPECT_EQ(cc.unknown_count, kTop);
  EXPECT_EQ(cc.total_count, kTop);
  EXPECT_EQ(db->distribution_at(c).sample_count, kTop);
  const auto& xx = *db->distribution_at(x).repr.histogram();
  EXPECT_EQ(xx.bin_counts, (std::vector<uint64_t>{kTop, 0}));
  EXPECT_EQ(xx.total_count, kTop);
  EXPECT_EQ(table.histograms[0].histogram()->bin_counts[0], kTop);
  EXPECT_EQ(table.total_count, kTop);
  EXPECT_EQ(joint.sample_count, kTop);
  EXPECT_EQ(db->stats().total_samples, kTop);
}

// Rows are counted straight into the stored tables: a call that counts
// into distributions of a reopened database's last, partly full chunk and
// adds new distributions to that chunk between their rows loses no count.
TEST_F(BatchTest, CountsIntoAReopenedPartlyFullChunkWhileItGrows) {
  {
    // The first database counts one value 0.5 (bin 0) for each of the keys "0", "1" and "2", then
    // closes.
    auto db = storage::Database::create(dir_, {.raw_log = false, .open = {}});
    db->define_variable(cont("x", 2, {0, 2}));
    db->define_dimension({"k", "k", std::nullopt});
    RowSetBuilder b;
    for (int k = 0; k < 3; ++k) {
      b.begin_row();
      b.add("k", Cell::text(std::to_string(k)));
      b.add("x", Cell::float64(0.5));
      b.end_row();
    }
    IngestionPipeline::ingest_rows_internal(*db, std::move(b).finish(), identity_mapping(db->schema()), 10, false);
  }
  auto db = storage::Database::open(dir_, storage::OpenOptions{});
  // Keys 0..2 exist; every other row makes a new one.
  RowSetBuilder b;
  for (int r = 0; r < 600; ++r) {
    b.begin_row();
    b.add("k", Cell::text(std::to_string(r % 2 == 0 ? r % 3 : 100 + r)));
    b.add("x", Cell::float64(1.5));
    b.end_row();
  }
  IngestionPipeline::ingest_rows_internal(*db, std::move(b).finish(), identity_mapping(db->schema()), 7, false);
  // 3 existing keys plus 300 new keys from the odd-numbered rows give 303 slices.
  ASSERT_EQ(db->distribution_count(), 303u);
  for (int k = 0; k < 3; ++k) {
    const auto& h = *db->distribution_at(*db->position_of("x", {{"k", std::to_string(k)}})).repr.histogram();
    // Each old key gets 100 of the even-numbered rows, all with x = 1.5 (bin 1), on top of its
    // earlier count of 1 in bin 0.
    EXPECT_EQ(h.bin_counts, (std::vector<uint64_t>{1, 100})) << k;
    EXPECT_EQ(h.total_count, 101u);
  }
  // 3 earlier samples plus 600 new ones.
  EXPECT_EQ(db->stats().total_samples, 603u);
}

// A damaged file whose table of a continuous variable is categorical:
// rows of that slice fail the call as damage (before, they vanished
// without a word) and the database is as before.
TEST_F(BatchTest, StoredTableOfAnotherKindIsReportedAsDamage) {
  // Builds the files by hand: x is continuous, but its stored slice for k = "a" holds a
  // categorical table.
  storage::MetaFile meta;
  meta.raw_log_enabled = false;
  meta.schema.variables.push_back(cont("x", 2, {0, 2}));
  meta.schema.dimensions.push_back({"k", "k", std::nullopt});
  // Id 1 is taken by the damaged slice.
  meta.next_distribution_id = 2;
  storage::DistributionFile data;
  core::DistributionObject wrong;
  wrong.id = 1;
  wrong.variable = "x";
  wrong.dimension_key = core::DimensionKey{{"k", "a"}};
  wrong.repr.value = core::DistributionRepr::Categorical{{"p", "q"}, {1, 0}, 0, 1};
  wrong.sample_count = 1;
  data.distributions.push_back(wrong);
  storage::testing::write_earlier_layout(dir_, meta, data);
  auto db = storage::Database::open(dir_, storage::OpenOptions{});
  // Snapshot used to show that the failed call changes nothing, not even the new slice for "b"
  // counted before "a".
  const storage::DistributionFile before = test_support::contents(*db);
  RowSetBuilder b;
  for (const char* k : {"b", "a"}) {
    b.begin_row();
    b.add("k", Cell::text(k));
    b.add("x", Cell::float64(0.5));
    b.end_row();
  }
  try {
    IngestionPipeline::ingest_rows_internal(*db, std::move(b).finish(), identity_mapping(db->schema()), 10, false);
    FAIL() << "counted into a table of another kind";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::Corruption);
    EXPECT_EQ(e.full(), "distribution of 'x' does not have its variable's kind");
  }
  EXPECT_EQ(test_support::contents(*db), before);
}

// read_rows picks a reader by file extension, ignoring case, and reports an unknown or missing
// extension by its lowercase text. These files do not exist, so the format check happens before
// any file is opened.
TEST_F(BatchTest, ReadRowsByExtension) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"data.parquet", "parquet ingestion requires enabling the 'parquet' feature"},
      {"data", "unsupported ingestion format ''; expected csv/tsv/json/jsonl/parquet"},
      {"data.TXT", "unsupported ingestion format 'txt'; expected csv/tsv/json/jsonl/parquet"},
  };
  for (const auto& c : cases) {
    try {
      IngestionPipeline::read_rows((dir_ / c.name).string());
      ADD_FAILURE() << c.name;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.full(), c.message);
    }
  }
  // Files named with uppercase extensions are still read as CSV and JSON lines.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "d.CSV") << "a\n1\n";
  std::ofstream(dir_ / "d.JSONL") << "{\"a\":1}\n";
  EXPECT_EQ(IngestionPipeline::read_rows((dir_ / "d.CSV").string()).size(), 1u);
  EXPECT_EQ(IngestionPipeline::read_rows((dir_ / "d.JSONL").string()).size(), 1u);
}

}  // namespace
}  // namespace murv::ingest
