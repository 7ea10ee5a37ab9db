// Compare throughput on a database of 100,000 distributions: 10 variables x
// 100 regions x 100 months. COMPARE ... ACROSS region makes 4,950
// comparisons, each side summed over 100 months.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "engine/query/compare.h"
#include "engine/storage/database.h"

namespace {

using murv::query::Dimensions;
using murv::query::QueryCache;
using murv::storage::CountDelta;
using murv::storage::Database;

// There are 10 x 100 x 100 = 100,000 distributions: one per variable, region and month.
constexpr int kVariables = 10;
constexpr int kRegions = 100;
constexpr int kMonths = 100;

std::string region(int r) { return "region_" + std::to_string(r); }

// Builds the database once and removes its directory when the process ends.
struct BenchDb {
  std::filesystem::path dir;
  std::unique_ptr<Database> db;

  BenchDb() {
    dir = std::filesystem::temp_directory_path() / ("murv_query_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    db = Database::create(dir, {.raw_log = false, .open = {}});
    for (int v = 0; v < kVariables; ++v) {
      murv::core::VariableType type;
      // Even variables get 20-bin histograms and odd ones get 8 categories. The counts vectors
      // below must have these sizes.
      if (v % 2 == 0) {
        type.value = murv::core::VariableType::Continuous{20, murv::core::Range{0.0, 100.0}};
      } else {
        type.value = murv::core::VariableType::Categorical{{"a", "b", "c", "d", "e", "f", "g", "h"}, true};
      }
      db->define_variable({"v" + std::to_string(v), type});
    }
    // A fixed seed keeps the counts identical on every run.
    std::mt19937_64 rng(7);
    std::vector<std::pair<std::string, murv::core::DimensionKey>> touched;
    for (int m = 0; m < kMonths; ++m) {
      for (int r = 0; r < kRegions; ++r) {
        // Months are the strings "1000" to "1099", so lookups must use that form; for example,
        // "1042" is m = 42.
        const murv::core::DimensionKey key{{"month", std::to_string(1000 + m)}, {"region", region(r)}};
        for (int v = 0; v < kVariables; ++v) {
          const bool hist = v % 2 == 0;
          CountDelta delta{hist ? CountDelta::Kind::Histogram : CountDelta::Kind::Categorical,
                           std::vector<uint64_t>(hist ? 20 : 8), 0};
          for (auto& c : delta.counts) c = rng() % 100;
          const std::string name = "v" + std::to_string(v);
          db->increment_distribution(name, key, delta);
          touched.emplace_back(name, key);
        }
      }
    }
    // All 100,000 distributions are finalised in one call, after all counting is done.
    db->finalize_distributions(touched);
  }
  ~BenchDb() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

const Database& bench_db() {
  static BenchDb instance;
  return *instance.db;
}

// Compares every region with each higher-numbered one: 100 x 99 / 2 = 4,950 pairs. Each side names
// only a region, so it spans all its months.
void compare_across(const Database& db, QueryCache& cache, const std::string& variable) {
  for (int i = 0; i < kRegions; ++i) {
    for (int j = i + 1; j < kRegions; ++j) {
      auto r = murv::query::execute_compare(db, cache, variable, {{"region", region(i)}},
                                            {{"region", region(j)}});
      benchmark::DoNotOptimize(r);
    }
  }
}

// 4,950 comparisons with an empty cache each time.
void BM_CompareAcrossCold(benchmark::State& state) {
  const Database& db = bench_db();
  const std::string variable = state.range(0) == 0 ? "v0" : "v1";
  for (auto _ : state) {
    // A new cache each iteration means no result carries over from an earlier iteration.
    QueryCache cache;
    compare_across(db, cache, variable);
  }
  state.SetItemsProcessed(state.iterations() * 4950);
  state.SetLabel(variable == "v0" ? "histogram" : "categorical");
}
BENCHMARK(BM_CompareAcrossCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same with every result already cached: only resolution and lookup.
void BM_CompareAcrossWarm(benchmark::State& state) {
  const Database& db = bench_db();
  const std::string variable = state.range(0) == 0 ? "v0" : "v1";
  // This first pass fills the cache before timing starts, so the timed passes only resolve and
  // look up.
  QueryCache cache;
  compare_across(db, cache, variable);
  for (auto _ : state) compare_across(db, cache, variable);
  state.SetItemsProcessed(state.iterations() * 4950);
  state.SetLabel(variable == "v0" ? "histogram" : "categorical");
}
BENCHMARK(BM_CompareAcrossWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One comparison of two stored distributions found through the index.
void BM_CompareExactHit(benchmark::State& state) {
  const Database& db = bench_db();
  const Dimensions a{{"month", "1042"}, {"region", region(3)}};
  const Dimensions b{{"month", "1042"}, {"region", region(77)}};
  // With argument 1, one cache is shared across iterations, so every iteration after the first
  // finds a cached result. With argument 0, each iteration gets an empty cache.
  const bool warm = state.range(0) == 1;
  QueryCache shared;
  for (auto _ : state) {
    QueryCache fresh;  // empty: no allocation until the first store
    auto r = murv::query::execute_compare(db, warm ? shared : fresh, "v0", a, b);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(warm ? "warm" : "cold");
}
BENCHMARK(BM_CompareExactHit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
