// Reading, inferring and mapping a 1,000,000-row, 10-column input, as CSV
// and as JSON lines. Reports bytes/s (file bytes), rows/s, the bytes the
// rows hold per file byte, and the process's peak resident memory so far
// (run one benchmark per process with --benchmark_filter to read it per
// case).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/ingest/column_mapper.h"
#include "engine/ingest/csv_reader.h"
#include "engine/ingest/json_reader.h"
#include "engine/ingest/schema_inference.h"

namespace {

using namespace murv::ingest;

// Number of data rows written to each file; the CSV header line is extra, and ids run from 1 to
// kRows.
constexpr int kRows = 1'000'000;

// Owns a per-process temporary directory that holds the same rows as CSV and as JSON lines. The
// constructor writes both files and records their sizes for the bytes/s figures. The destructor
// removes the directory and ignores errors.
struct Files {
  std::filesystem::path dir;
  std::string csv, jsonl;
  size_t csv_bytes = 0, jsonl_bytes = 0;

  Files() {
    dir = std::filesystem::temp_directory_path() / ("murv_ingest_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    csv = (dir / "data.csv").string();
    jsonl = (dir / "data.jsonl").string();
    write();
    csv_bytes = std::filesystem::file_size(csv);
    jsonl_bytes = std::filesystem::file_size(jsonl);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Every value comes from one xorshift64 sequence with a fixed seed, so each run writes identical
  // files. Each value is formatted once and then written to both files, so the JSON numbers keep
  // the CSV text: two decimals for price, four for score.
  void write() {
    static const char* kRegions[] = {"north", "south", "east", "west", "central", "north east", "south west", "islands"};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::ofstream c(csv, std::ios::binary), j(jsonl, std::ios::binary);
    c << "id,day,region,product,price,quantity,score,year,user,flag\n";
    char day[16], price[32], score[32], product[16], user[16];
    for (int i = 1; i <= kRows; ++i) {
      // The day stays within 1 to 28, so every generated date is valid in every month without a
      // table of month lengths.
      std::snprintf(day, sizeof day, "2024-%02d-%02d", static_cast<int>(next() % 12 + 1), static_cast<int>(next() % 28 + 1));
      const char* region = kRegions[next() % 8];
      std::snprintf(product, sizeof product, "product_%02d", static_cast<int>(next() % 40));
      std::snprintf(price, sizeof price, "%.2f", static_cast<double>(next() % 100000) / 100.0);
      const int quantity = static_cast<int>(next() % 20 + 1);
      std::snprintf(score, sizeof score, "%.4f", static_cast<double>(next() % 10000) / 10000.0);
      const int year = 2015 + static_cast<int>(next() % 10);
      std::snprintf(user, sizeof user, "user_%06d", static_cast<int>(next() % 500000));
      const bool flag = next() % 2;
      c << i << ',' << day << ',' << region << ',' << product << ',' << price << ',' << quantity << ',' << score << ','
        << year << ',' << user << ',' << (flag ? "true" : "false") << '\n';
      j << "{\"id\":" << i << ",\"day\":\"" << day << "\",\"region\":\"" << region << "\",\"product\":\"" << product
        << "\",\"price\":" << price << ",\"quantity\":" << quantity << ",\"score\":" << score << ",\"year\":" << year
        << ",\"user\":\"" << user << "\",\"flag\":" << (flag ? "true" : "false") << "}\n";
    }
  }
};

// The files are written on the first call and removed when the process exits. Benchmarks call this
// before their timed loops so that writing is never timed.
const Files& files() {
  static Files f;
  return f;
}

// ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB. The figure is the peak of the
// whole process, so it includes every benchmark run before it.
double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Totals scale with the iteration count: 3 iterations over a 60 MB file report 180 MB processed.
// The ratio compares the rows' memory_bytes with the file size.
void report(benchmark::State& state, size_t file_bytes, const RowSet& rows) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
  state.counters["rows_bytes_per_file_byte"] = static_cast<double>(rows.memory_bytes()) / static_cast<double>(file_bytes);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

RowSet read(bool csv) { return csv ? read_csv_rows(files().csv) : read_json_lines_rows(files().jsonl); }
size_t bytes(bool csv) { return csv ? files().csv_bytes : files().jsonl_bytes; }

void BM_Read(benchmark::State& state, bool csv) {
  files();  // written before timing starts
  RowSet last;
  for (auto _ : state) {
    // Emptying last before the read frees the previous rows first, so memory holds one RowSet at a
    // time rather than two.
    last = RowSet();
    last = read(csv);
    benchmark::DoNotOptimize(last.size());
  }
  report(state, bytes(csv), last);
}

void BM_Infer(benchmark::State& state, bool csv) {
  // Reading happens outside the timed loop, so only inference is measured. Only peak memory is
  // reported because there is no file throughput to rate.
  RowSet rows = read(csv);
  for (auto _ : state) {
    auto schema = infer_schema(rows);
    benchmark::DoNotOptimize(schema.variables.size());
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_Map(benchmark::State& state, bool csv) {
  RowSet rows = read(csv);
  auto schema = infer_schema(rows);
  // The schema and mapping are built once, so each iteration times map_rows alone.
  auto mapping = identity_mapping(schema);
  for (auto _ : state) {
    MappedRows mapped = map_rows(rows, schema, mapping);
    benchmark::DoNotOptimize(mapped.size());
  }
  report(state, bytes(csv), rows);
}

void BM_ReadInferMap(benchmark::State& state, bool csv) {
  files();
  RowSet last;
  for (auto _ : state) {
    // Here read, infer and map are all timed together, and the previous rows are freed first as in
    // BM_Read.
    last = RowSet();
    last = read(csv);
    auto schema = infer_schema(last);
    MappedRows mapped = map_rows(last, schema, identity_mapping(schema));
    benchmark::DoNotOptimize(mapped.size());
  }
  report(state, bytes(csv), last);
}

BENCHMARK_CAPTURE(BM_Read, csv, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, jsonl, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Infer, csv, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Infer, jsonl, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Map, csv, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Map, jsonl, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadInferMap, csv, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadInferMap, jsonl, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
