// Counting a call's rows at once and finalising each distribution at the
// end must leave every distribution as finalising after every batch did:
// the same ids in the same order, counts, sample counts, one version per
// batch that counted into it, bit-identical entropies. The reference below
// counts batch by batch through the storage's own increment and finalise
// calls.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/distribution.h"
#include "engine/ingest/arrow_ingest.h"
#include "engine/ingest/batch_updater.h"
#include "engine/ingest/date_bucket.h"
#include "engine/ingest/number_parse.h"
#include "engine/ingest/pipeline.h"
#include "engine/ingest/schema_inference.h"
#include "engine/storage/database.h"
#include "ingest/arrow_test_util.h"
#include "ingest/ingest_test_util.h"

namespace murv::ingest {
namespace {

using testing::error_of;
using testing::TempDir;

const std::vector<std::string> kColumns = {"amount", "day", "kind", "site"};  // name order
const std::vector<std::string> kKinds = {"a", "b", "c"};
constexpr uint32_t kBins = 5;

// Texts per row in kColumns order. Every 11th row lacks its day (skipped
// by the mapping), amounts include missing and out-of-range values, kinds
// include unknown and missing ones.
std::vector<std::vector<std::string>> fixture_rows(size_t n) {
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < n; ++i) {
    std::string day = i % 11 == 5 ? "" : "2024-0" + std::to_string(1 + (i * 7) % 3) + "-1" + std::to_string(i % 10);
    std::string amount = i % 7 == 3 ? "NA" : std::to_string(static_cast<int>((i * 37) % 130) - 10);
    std::string kind = i % 5 == 4 ? "zz" : i % 13 == 6 ? "" : kKinds[i % 3];
    rows.push_back({amount, day, kind, "s" + std::to_string((i / 3) % 3)});
  }
  return rows;
}

core::Schema fixture_schema() {
  core::Schema s;
  s.variables.push_back({"amount", core::VariableType{core::VariableType::Continuous{kBins, core::Range{0, 100}}}});
  s.variables.push_back({"kind", core::VariableType{core::VariableType::Categorical{kKinds, true}}});
  s.dimensions.push_back({"month", "day", std::string("monthly")});
  s.dimensions.push_back({"site", "site", std::nullopt});
  return s;
}

// How an input's rows are cut into batches: every `batch` usable rows
// (rows read at once, and files read in parts), or every `batch` input rows
// (a columnar stream's parts).
enum class Cut { kUsableRows, kInputRows };

// Counts `rows` into `db` batch by batch as finalising per batch does.
void reference_count(storage::Database& db, const std::vector<std::vector<std::string>>& rows, size_t batch,
                     Cut cut) {
  const NullValues nulls;
  struct Usable {
    core::DimensionKey key;
    std::optional<uint32_t> bin;
    std::optional<uint32_t> category;  // kKinds.size() for unknown
  };
  std::vector<std::vector<Usable>> batches;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const bool new_batch = batches.empty() || (cut == Cut::kInputRows ? i % batch == 0 : batches.back().size() == batch);
    if (new_batch && (cut == Cut::kInputRows || !nulls.is_null_text(r[1]))) batches.emplace_back();
    if (nulls.is_null_text(r[1])) continue;
    Usable u;
    u.key.emplace("month", normalize_dimension_value(r[1], std::string("monthly")));
    u.key.emplace("site", r[3]);
    if (!nulls.is_null_text(r[0])) u.bin = core::histogram_bin(*parse_f64(r[0]), kBins, 0, 100);
    if (!nulls.is_null_text(r[2])) {
      auto pos = core::category_position(kKinds, r[2]);
      u.category = pos ? *pos : static_cast<uint32_t>(kKinds.size());
    }
    batches.back().push_back(std::move(u));
  }
  for (const auto& b : batches) {
    std::vector<size_t> order;  // positions in the order first counted
    std::map<size_t, storage::CountDelta> deltas;
    auto delta = [&](const std::string& variable, const core::DimensionKey& key, storage::CountDelta::Kind kind,
                     size_t cells) -> storage::CountDelta& {
      const size_t pos = db.ensure_distribution_position(variable, key);
      auto [it, added] = deltas.try_emplace(pos);
      if (added) {
        order.push_back(pos);
        it->second.kind = kind;
        it->second.counts.assign(cells, 0);
      }
      return it->second;
    };
    for (const auto& u : b) {
      if (u.bin) ++delta("amount", u.key, storage::CountDelta::Kind::Histogram, kBins).counts[*u.bin];
      if (u.category) {
        auto& d = delta("kind", u.key, storage::CountDelta::Kind::Categorical, kKinds.size());
        if (*u.category < kKinds.size()) ++d.counts[*u.category];
        else ++d.unknown;
      }
    }
    for (size_t pos : order) db.increment_at(pos, deltas[pos]);
    for (size_t pos : order) db.finalize_at(pos, core::unix_now());
  }
}

std::string jsonl_of(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += "{";
    for (size_t c = 0; c < kColumns.size(); ++c) {
      if (c > 0) out += ",";
      out += "\"" + kColumns[c] + "\":\"" + r[c] + "\"";
    }
    out += "}\n";
  }
  return out;
}

std::string csv_of(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "day,site,amount,kind\n";  // not in name order
  for (const auto& r : rows) out += r[1] + "," + r[3] + "," + r[0] + "," + r[2] + "\n";
  return out;
}

RowSet records_of(const std::vector<std::vector<std::string>>& rows) {
  RowSetBuilder b;
  for (const auto& r : rows) {
    b.begin_row();
    for (size_t c = 0; c < kColumns.size(); ++c) b.add(kColumns[c], Cell::text(r[c]));
    b.end_row();
  }
  return std::move(b).finish();
}

ArrowArrayStream arrow_of(const std::vector<std::vector<std::string>>& rows) {
  std::vector<testing::TestColumn> columns;
  const auto n = static_cast<int64_t>(rows.size());
  for (size_t c = 0; c < kColumns.size(); ++c) {
    std::vector<std::string> texts;
    for (const auto& r : rows) texts.push_back(r[c]);
    auto buffers = testing::utf8_buffers(texts);
    columns.push_back({kColumns[c], "u", n, 0, 0, {std::nullopt, buffers[0], buffers[1]}, nullptr});
  }
  testing::StreamData data;
  data.schema_columns = columns;
  data.batches.push_back({columns, n});
  return testing::export_stream(std::move(data));
}

enum class Input { kCsv, kJsonLines, kRecords, kArrow, kRecordsRestarted };

// One call counting `rows` in batches of `batch` through the path of `input`.
void ingest(storage::Database& db, Input input, const std::vector<std::vector<std::string>>& rows, size_t batch,
            const TempDir& dir) {
  IngestOptions options;
  options.batch_size = batch;
  switch (input) {
    case Input::kCsv:
      options.part_bytes = 50;  // parts of a few rows, cut anywhere in a batch
      IngestionPipeline::ingest_file(db, dir.write("rows.csv", csv_of(rows)), options);
      break;
    case Input::kJsonLines:
      options.part_bytes = 70;  // parts of a line or two
      IngestionPipeline::ingest_file(db, dir.write("rows.jsonl", jsonl_of(rows)), options);
      break;
    case Input::kRecords:
      IngestionPipeline::ingest_row_set(db, records_of(rows), options, false);
      break;
    case Input::kArrow: {
      ArrowArrayStream stream = arrow_of(rows);
      ingest_arrow_stream(db, &stream, options);
      break;
    }
    case Input::kRecordsRestarted: {
      // Distributions finalised and their slots started again every 3 batches.
      RowSet set = records_of(rows);
      storage::CallGuard call(db);
      MappedRows mapped = map_rows(set, db.schema(), identity_mapping(db.schema()));
      BatchUpdater updater(db.schema(), mapped);
      updater.set_restart_batches(3);
      for (size_t begin = 0; begin < mapped.size(); begin += batch) updater.apply(db, begin, begin + batch);
      updater.finish(db);
      call.commit();
      break;
    }
  }
}

void expect_same_distributions(const storage::Database& got, const storage::Database& want, uint64_t t0,
                               uint64_t t1) {
  ASSERT_EQ(got.distribution_count(), want.distribution_count());
  for (size_t i = 0; i < want.distribution_count(); ++i) {
    const auto& g = got.distribution_at(i);
    const auto& w = want.distribution_at(i);
    SCOPED_TRACE("distribution " + std::to_string(i) + " of " + w.variable);
    EXPECT_EQ(g.id, w.id);
    EXPECT_EQ(g.variable, w.variable);
    EXPECT_EQ(g.dimension_key, w.dimension_key);
    EXPECT_EQ(g.repr, w.repr);
    EXPECT_EQ(g.sample_count, w.sample_count);
    EXPECT_EQ(g.version, w.version);
    EXPECT_EQ(std::bit_cast<uint64_t>(g.entropy), std::bit_cast<uint64_t>(w.entropy));
    EXPECT_GE(g.last_updated, t0);
    EXPECT_LE(g.last_updated, t1);
  }
}

TEST(BatchEquivalenceTest, EveryInputAndBatchSizeEndsAsFinalisingPerBatch) {
  TempDir dir;
  const auto rows = fixture_rows(90);
  const auto more = fixture_rows(31);
  const struct {
    const char* name;
    Input input;
    Cut cut;
  } inputs[] = {
      {"csv", Input::kCsv, Cut::kUsableRows},
      {"json lines", Input::kJsonLines, Cut::kUsableRows},
      {"records", Input::kRecords, Cut::kUsableRows},
      {"arrow", Input::kArrow, Cut::kInputRows},
      {"records, restarted every 3 batches", Input::kRecordsRestarted, Cut::kUsableRows},
  };
  // Batches of a few thousand rows are resolved in several chunks while
  // earlier chunks are counted.
  const auto many = fixture_rows(5000);
  const struct {
    const std::vector<std::vector<std::string>>* rows;
    size_t batch;
  } runs[] = {{&rows, 1}, {&rows, 4}, {&rows, 13}, {&rows, 1000}, {&many, 3000}};
  for (const auto& in : inputs) {
    for (const auto& run : runs) {
      const size_t batch = run.batch;
      SCOPED_TRACE(std::string(in.name) + ", " + std::to_string(run.rows->size()) + " rows in batches of " +
                   std::to_string(batch));
      auto db = storage::Database::create_in_memory(fixture_schema());
      auto want = storage::Database::create_in_memory(fixture_schema());
      const uint64_t t0 = core::unix_now();
      // A second call adds to distributions the first one made, and makes more.
      ingest(*db, in.input, *run.rows, batch, dir);
      ingest(*db, in.input, more, batch, dir);
      reference_count(*want, *run.rows, batch, in.cut);
      reference_count(*want, more, batch, in.cut);
      expect_same_distributions(*db, *want, t0, core::unix_now());
      EXPECT_GT(db->distribution_count(), 10u);
    }
  }
}

// A bad record past the sample fails the call when counting has begun: the
// distributions it had counted into and made are as before the call.
TEST(BatchEquivalenceTest, AFileFailingPastTheSampleChangesNothing) {
  TempDir dir;
  const auto rows = fixture_rows(60);
  auto db = storage::Database::create_in_memory(fixture_schema());
  auto want = storage::Database::create_in_memory(fixture_schema());
  IngestOptions options;
  options.batch_size = 4;
  options.infer.sample_size = 5;
  options.part_bytes = 64;  // the bad record arrives many parts in
  IngestionPipeline::ingest_file(*db, dir.write("first.csv", csv_of(rows)), options);
  reference_count(*want, rows, 4, Cut::kUsableRows);
  const auto later = fixture_rows(200);
  EXPECT_EQ(error_of([&] {
              IngestionPipeline::ingest_file(*db, dir.write("bad.csv", csv_of(later) + "2024-01-01,s1\n"), options);
            }),
            "read csv record: record 201 (line 202) has 2 fields, but the header has 4");
  expect_same_distributions(*db, *want, 0, core::unix_now());
}

// A declared dimension must have a column in the input. JSON lines name
// their columns row by row, so one first named past the sample is found in
// the whole file, as before files were read in parts; a CSV header names
// every column up front.
TEST(BatchEquivalenceTest, DeclaredDimensionColumnsAreLookedForInTheWholeFile) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 30; ++i) {
    lines += "{\"x\":" + std::to_string(i) + (i >= 19 ? ",\"region\":\"r" + std::to_string(i % 2) + "\"" : "") + "}\n";
  }
  IngestOptions options;
  options.infer.sample_size = 5;
  options.part_bytes = 40;
  options.schema.dimensions.push_back({"region", "", false, std::nullopt});
  auto db = storage::Database::create_in_memory(core::Schema{});
  IngestReport report = IngestionPipeline::ingest_file(*db, dir.write("late.jsonl", lines), options);
  EXPECT_EQ(report.total_rows, 30u);
  EXPECT_EQ(report.processed_rows, 11u);
  EXPECT_EQ(db->distribution_count(), 2u);

  auto none = storage::Database::create_in_memory(core::Schema{});
  EXPECT_EQ(error_of([&] { IngestionPipeline::ingest_file(*none, dir.write("no.csv", "x\n1\n2\n"), options); }),
            "dimension 'region': the input has no column 'region'");
  EXPECT_TRUE(none->schema().variables.empty());
}

}  // namespace
}  // namespace murv::ingest
