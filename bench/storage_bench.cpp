// Writing and loading a database of 100,000 distributions: 10 variables
// (5 with 20-bin histograms, 5 with 8 categories) x 10,000 keys (100
// regions x 100 months), every distribution with counts. Measures flush
// (a new generation of all four data files committed), flush after a
// change of 100 distributions, open read-write (lock, read, verify, decode,
// index rebuild) and open read-only (mapped), the first lookup after an
// open, the heap bytes per distribution of a fully read database, and
// reports the data file sizes. Building the database (create, count,
// finalise) is measured too.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/database.h"

namespace {

namespace fs = std::filesystem;
using murv::storage::CountDelta;
using murv::storage::Database;
using murv::storage::DistributionRef;
using murv::storage::OpenOptions;

constexpr int kVariables = 10;
constexpr int kRegions = 100;
constexpr int kMonths = 100;
constexpr int kBins = 20;
constexpr int kCategories = 8;

bool is_histogram(int v) { return v % 2 == 0; }

// prefix + n, appended (literal + std::string trips a -Wrestrict false
// positive in g++ 12 at -O3).
std::string named(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Defines the schema and counts 10 to 100 samples into every distribution.
void populate(Database& db) {
  for (int v = 0; v < kVariables; ++v) {
    murv::core::VariableType type;
    if (is_histogram(v)) {
      type.value = murv::core::VariableType::Continuous{kBins, murv::core::Range{0.0, 100.0}};
    } else {
      type.value = murv::core::VariableType::Categorical{{"a", "b", "c", "d", "e", "f", "g", "h"}, true};
    }
    db.define_variable({named("v", v), type});
  }
  db.define_dimension({"region", "region", std::nullopt});
  db.define_dimension({"month", "time", std::string("monthly")});
  std::mt19937_64 rng(11);
  std::vector<DistributionRef> touched;
  touched.reserve(kVariables * kRegions * kMonths);
  for (int m = 0; m < kMonths; ++m) {
    char month[16];
    std::snprintf(month, sizeof month, "%04d-%02d", 2000 + m / 12, m % 12 + 1);
    for (int r = 0; r < kRegions; ++r) {
      const murv::core::DimensionKey key{{"month", month}, {"region", named("region_", r)}};
      for (int v = 0; v < kVariables; ++v) {
        const bool hist = is_histogram(v);
        CountDelta delta{hist ? CountDelta::Kind::Histogram : CountDelta::Kind::Categorical,
                         std::vector<uint64_t>(hist ? kBins : kCategories), 0};
        // Sparse-ish counts, as real slices have: about a third of the
        // positions stay empty.
        for (auto& c : delta.counts) c = rng() % 3 == 0 ? 0 : rng() % 10;
        if (!hist) delta.unknown = rng() % 4 == 0 ? 1 : 0;
        const std::string name = named("v", v);
        db.increment_distribution(name, key, delta);
        touched.emplace_back(name, key);
      }
    }
  }
  db.finalize_distributions(touched);
}

struct BenchDb {
  fs::path dir;

  BenchDb() {
    dir = fs::temp_directory_path() / ("murv_storage_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto db = Database::create(dir, {.raw_log = false, .open = {}});
    populate(*db);
    db->flush();
  }
  ~BenchDb() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const BenchDb& bench_db() {
  static BenchDb instance;
  return instance;
}

void report_files(benchmark::State& state, const fs::path& dir) {
  uint64_t total = 0;
  const uint64_t generation = murv::storage::read_commit(dir)->generation;
  for (size_t i = 0; i < murv::storage::committed_files(murv::storage::kFormatVersion); ++i) {
    const char* base = murv::storage::kGenerationBases[i];
    const uint64_t size = fs::file_size(dir / murv::storage::generation_file_name(base, generation));
    total += size;
    if (std::string(base) == "distributions") state.counters["distributions_KB"] = size / 1024.0;
    if (std::string(base) == "dist_index") state.counters["dist_index_KB"] = size / 1024.0;
  }
  state.counters["data_files_KB"] = total / 1024.0;
  state.counters["distributions"] = kVariables * kRegions * kMonths;
}

void BM_Populate(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("murv_storage_bench_populate_" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    auto db = Database::create(dir, {.raw_log = false, .open = {}});
    state.ResumeTiming();
    populate(*db);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}

// A flush with nothing changed: it writes nothing.
void BM_Flush(benchmark::State& state) {
  const fs::path dir = bench_db().dir;
  auto db = Database::open(dir, OpenOptions{});
  for (auto _ : state) db->flush();
  db.reset();
  report_files(state, dir);
}

// A flush after a change of the metadata alone (a raw record id taken):
// a new generation whose every chunk and index part is copied as stored.
void BM_FlushCopyingEveryChunk(benchmark::State& state) {
  const fs::path dir = bench_db().dir;
  auto db = Database::open(dir, OpenOptions{});
  for (auto _ : state) {
    db->take_raw_record_id();
    db->flush();
  }
  db.reset();
  report_files(state, dir);
}

// A call that changes 100 distributions, then its flush: what an
// ingest_records of 100 rows costs at commit in a large database.
void BM_FlushAfterSmallChange(benchmark::State& state) {
  const fs::path dir = bench_db().dir;
  auto db = Database::open(dir, OpenOptions{});
  std::mt19937_64 rng(5);
  const size_t n = db->distribution_count();
  for (auto _ : state) {
    std::vector<size_t> touched;
    for (int i = 0; i < 100; ++i) {
      const size_t pos = rng() % n;
      const auto& d = db->distribution_at(pos);
      const bool hist = d.repr.histogram() != nullptr;
      db->increment_at(pos, hist ? CountDelta::Kind::Histogram : CountDelta::Kind::Categorical,
                       std::vector<uint64_t>{1}, 0);
      touched.push_back(pos);
    }
    db->finalize_positions(touched);
    db->flush();
  }
  db.reset();
  report_files(state, dir);
}

void BM_Open(benchmark::State& state, bool read_write) {
  const fs::path dir = bench_db().dir;
  for (auto _ : state) {
    auto db = Database::open(dir, read_write ? OpenOptions{} : OpenOptions::read_only());
    benchmark::DoNotOptimize(db->distribution_count());
    state.PauseTiming();  // freeing 100,000 records is not part of the open
    db.reset();
    state.ResumeTiming();
  }
  report_files(state, dir);
}

// Open read-only, then what a first query does: one exact lookup and the
// distribution it finds.
void BM_OpenAndFirstLookup(benchmark::State& state) {
  const fs::path dir = bench_db().dir;
  const murv::core::DimensionKey key{{"month", "2004-03"}, {"region", "region_42"}};
  for (auto _ : state) {
    auto db = Database::open(dir, OpenOptions::read_only());
    auto pos = db->position_of("v3", key);
    benchmark::DoNotOptimize(db->distribution_at(*pos).sample_count);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

// Heap bytes a fully read database holds per distribution, beside the
// bytes of its counts (8 per bin or category): every distribution read and
// every variable's lookup built.
void BM_MemoryPerDistribution(benchmark::State& state) {
  const fs::path dir = bench_db().dir;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto db = Database::open(dir, OpenOptions::read_only());
    uint64_t count_bytes = 0;
    const size_t n = db->distribution_count();
    for (size_t i = 0; i < n; ++i) {
      const auto& d = db->distribution_at(i);
      count_bytes += d.repr.counts().size() * sizeof(uint64_t);
      benchmark::DoNotOptimize(db->position_of(d.variable, d.dimension_key));
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["heap_bytes_per_distribution"] = static_cast<double>(after - before) / n;
    state.counters["count_bytes_per_distribution"] = static_cast<double>(count_bytes) / n;
    state.counters["bytes_per_distribution_beside_counts"] = static_cast<double>(after - before - count_bytes) / n;
  }
}

BENCHMARK(BM_Populate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->UseRealTime();  // fsync is wall time
BENCHMARK(BM_FlushCopyingEveryChunk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlushAfterSmallChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Open, read_write, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Open, read_only, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAndFirstLookup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryPerDistribution)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
