// File ingestion is one all-or-nothing call: a failure at any point of its
// raw-log writes or its flush, or memory running out mid-batch, leaves no
// counts, no schema change and no raw-log line, and a retry counts once.
#include <gtest/gtest.h>

#include <new>
#include <sstream>

#include "engine/ingest/pipeline.h"
#include "engine/storage/database.h"
#include "engine/storage/fault_file_system.h"
#include "ingest/ingest_test_util.h"
#include "tests/engine/database_contents.h"

namespace murv::ingest {
namespace {

using storage::FaultFileSystem;
using Op = FaultFileSystem::Op;

// Takes a text snapshot of a database: schema JSON, both next-id counters, each distribution's id,
// count and version, and the raw log's bytes. Two equal snapshots mean a failed call changed
// nothing that ingestion writes.
std::string state_of(const std::filesystem::path& dir) {
  auto db = storage::Database::open(dir, storage::OpenOptions::read_only());
  std::ostringstream out;
  out << db->schema().to_json() << " next " << db->meta().next_distribution_id << "/"
      << db->meta().next_raw_record_id << "\n";
  for (const auto& d : test_support::all_distributions(*db)) out << d.id << " n=" << d.sample_count << " v=" << d.version << "\n";
  std::ifstream log(dir / "raw" / "log_000001.raw");
  out << log.rdbuf();
  return out.str();
}

TEST(AllOrNothingIngest, FailedFileIngestionLeavesNothingAndRetryCountsOnce) {
  testing::TempDir tmp;
  std::string csv = "region,amount\n";
  // The 40 rows are split into north and south (i % 3 == 0 gives south), with amounts 0..39.
  for (int i = 0; i < 40; ++i) csv += (i % 3 ? "north," : "south,") + std::to_string(i) + "\n";
  const std::string first = tmp.write("first.csv", "region,amount\nnorth,1\nsouth,2\n");
  const std::string second = tmp.write("second.csv", csv);
  const std::filesystem::path dir = tmp.path("db");
  IngestOptions ingest_options;
  ingest_options.infer.max_categories = 1;  // region becomes a dimension
  // With 10-row batches the file is counted in 4 batches, so faults aimed at the second batch
  // strike mid-call.
  ingest_options.batch_size = 10;

  struct Case {
    const char* what;
    FaultFileSystem::Fault fault;
  } cases[] = {
      {"raw-log write of the second batch", {Op::Write, 2, EIO, false}},
      {"memory runs out at the second batch", {Op::Write, 2, 0, true}},
      {"full disk at a data file", {Op::Write, 5, ENOSPC, false}},
      {"fsync of the commit record", {Op::Fsync, 7, EIO, false}},
      {"rename of the commit record", {Op::Rename, 1, EACCES, false}},
  };
  // Each case starts from a fresh database holding only first.csv's 2 rows, so `before` is the
  // same for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    { IngestionPipeline::ingest_file(*storage::Database::create(dir), first, ingest_options); }
    const std::string before = state_of(dir);
    FaultFileSystem files;
    storage::OpenOptions options;
    options.file_system = &files;
    auto db = storage::Database::open(dir, options);
    // The fault is armed only after the database is opened.
    files.arm(c.fault);
    bool failed = false;
    try {
      IngestionPipeline::ingest_file(*db, second, ingest_options);
    } catch (const EngineError&) {
      failed = true;
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // files.fired() confirms the failure came from the armed fault and not from some other error.
    EXPECT_TRUE(files.fired());
    files.disarm();
    EXPECT_EQ(state_of(dir), before);
    // The retry, with the same file and the fault disarmed, must count all 40 rows exactly once.
    IngestReport r = IngestionPipeline::ingest_file(*db, second, ingest_options);
    EXPECT_EQ(r.processed_rows, 40u);
    db.reset();
    auto reopened = storage::Database::open(dir, storage::OpenOptions::read_only());
    // 2 rows from first.csv plus 40 gives 42 samples, and the next raw id 43 shows 42 rows were
    // logged, none twice.
    EXPECT_EQ(reopened->stats().total_samples, 42u);
    EXPECT_EQ(reopened->meta().next_raw_record_id, 43u);
  }
}

}  // namespace
}  // namespace murv::ingest
