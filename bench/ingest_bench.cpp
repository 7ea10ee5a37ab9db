// Whole-file ingestion (read, infer, map, count in batches of 10,000, flush)
// of a sales-like CSV into a new database, with the raw record log enabled
// and disabled. The file is written once: a `time` date over three years
// (counted monthly), text dimensions with 5, 20 and 50 values, four numeric
// and three categorical columns. With max_categories 10 the 5-value column
// is inferred as a categorical variable, so the keys are month x store x
// product. Rates are over wall time, as counting uses the worker pool.
//
// Rows default to 200,000; set MURV_BENCH_ROWS to change them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/ingest/pipeline.h"
#include "engine/storage/database.h"

namespace {

namespace fs = std::filesystem;
using murv::ingest::IngestionPipeline;
using murv::ingest::IngestOptions;
using murv::storage::Database;

size_t row_count() {
  const char* env = std::getenv("MURV_BENCH_ROWS");
  if (env != nullptr && std::atol(env) > 0) return static_cast<size_t>(std::atol(env));
  return 200'000;
}

// xorshift64: fast and the same on every run.
struct Rng {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // Skewed pick: small indexes more often.
  size_t skewed(size_t n) { return static_cast<size_t>(static_cast<double>(n) * unit() * unit()); }
};

struct Input {
  fs::path dir;
  std::string csv;
  size_t rows = 0;
  size_t bytes = 0;

  Input() : rows(row_count()) {
    dir = fs::temp_directory_path() / ("murv_ingest_pipeline_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    csv = (dir / "data.csv").string();
    write();
    bytes = fs::file_size(csv);
  }
  ~Input() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write() const {
    static const char* kRegions[] = {"north", "south", "east", "west", "central"};
    static const char* kChannels[] = {"web", "store", "phone", "partner"};
    static const char* kPayments[] = {"card", "cash", "transfer", "voucher", "wallet", "credit"};
    static const char* kStatuses[] = {"new",      "paid",     "packed",    "shipped",
                                      "delivered", "returned", "cancelled", "refunded"};
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    Rng rng;
    std::ofstream out(csv, std::ios::binary);
    out << "time,region,store,product,price,quantity,discount,latency_ms,channel,payment,status\n";
    char line[256];
    for (size_t i = 0; i < rows; ++i) {
      const int month = static_cast<int>(rng.below(12));
      const size_t product = rng.skewed(50);
      const size_t region = rng.skewed(5);
      const double price = std::exp(3.0 + 0.02 * static_cast<double>(product) + 0.6 * (rng.unit() - 0.5) * 3.0);
      const int n = std::snprintf(
          line, sizeof line, "%d-%02d-%02d,%s,store_%02zu,product_%02zu,%.2f,%zu,%.3f,%.1f,%s,%s,%s\n",
          2021 + static_cast<int>(rng.below(3)), month + 1, 1 + static_cast<int>(rng.below(kMonthDays[month])),
          kRegions[region], 1 + rng.skewed(20), 1 + product, price, 1 + rng.below(8), 0.5 * rng.unit() * rng.unit(),
          240.0 * rng.unit() * rng.unit(), kChannels[rng.skewed(4)], kPayments[rng.skewed(6)],
          kStatuses[rng.below(8)]);
      out.write(line, n);
    }
  }
};

const Input& input() {
  static Input in;
  return in;
}

void BM_IngestCsv(benchmark::State& state, bool raw_log) {
  const Input& in = input();  // written before timing starts
  IngestOptions options;
  options.infer.max_categories = 10;
  options.infer.date_granularity = "monthly";
  const fs::path db_dir = in.dir / (raw_log ? "db_raw" : "db_noraw");
  uint64_t distributions = 0, db_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(db_dir);
    std::unique_ptr<Database> db = Database::create(db_dir, {.raw_log = raw_log, .open = {}});
    state.ResumeTiming();
    auto report = IngestionPipeline::ingest_file(*db, in.csv, options);
    state.PauseTiming();
    if (report.processed_rows != in.rows) state.SkipWithError("not every row was counted");
    distributions = db->stats().distributions;
    db.reset();
    db_bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(db_dir)) {
      if (e.is_regular_file()) db_bytes += e.file_size();
    }
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rows/s"] = benchmark::Counter(iterations * static_cast<double>(in.rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
  state.counters["rows"] = static_cast<double>(in.rows);
  state.counters["file_MB"] = static_cast<double>(in.bytes) / 1e6;
  state.counters["db_MB"] = static_cast<double>(db_bytes) / 1e6;
  state.counters["distributions"] = static_cast<double>(distributions);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

BENCHMARK_CAPTURE(BM_IngestCsv, raw_log_on, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_IngestCsv, raw_log_off, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
