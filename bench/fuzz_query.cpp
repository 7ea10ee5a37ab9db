// libFuzzer harness: arbitrary statement text against a small database, so
// the tokenizer, the parser and every statement's executor see hostile
// input. Built with Clang by the MURV_FUZZ option (with MURV_SANITIZE for
// ASan and UBSan); .ci/run runs it:
//
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMURV_FUZZ=ON -DMURV_SANITIZE=ON \
//     -DMURV_BUILD_PYTHON=OFF -DMURV_BUILD_TESTS=OFF
//   cmake --build build-fuzz --target fuzz_query
//   build-fuzz/fuzz_query -max_total_time=300 -max_len=256
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/core/error.h"
#include "engine/query/query_engine.h"
#include "engine/sql/executor.h"
#include "engine/storage/database.h"

namespace {

using namespace murv;

std::unique_ptr<storage::Database> make_db() {
  auto dir = std::filesystem::temp_directory_path() / ("murv_fuzz_query_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = storage::Database::create(dir, {.raw_log = false, .open = {}});
  db->define_variable({"x", core::VariableType{core::VariableType::Continuous{4, core::Range{0, 10}}}});
  db->define_variable({"c", core::VariableType{core::VariableType::Categorical{{"a", "b", "c"}, true}}});
  db->define_dimension({"region", "region", std::nullopt});
  db->define_dimension({"time", "time", std::string("monthly")});
  db->define_joint("x", "c");
  const char* regions[] = {"EU", "US", "a:b/c"};
  const char* times[] = {"2024-01", "2024-02", "2024-10"};
  uint64_t k = 1;
  for (const char* r : regions) {
    for (const char* t : times) {
      core::DimensionKey key{{"region", r}, {"time", t}};
      db->increment_distribution("x", key, {storage::CountDelta::Kind::Histogram, {k, 2, k % 3, 1}, 0});
      db->increment_distribution("c", key, {storage::CountDelta::Kind::Categorical, {1, k, 0}, k % 2});
      db->finalize_distributions({{"x", key}, {"c", key}});
      db->ensure_joint_distribution("x", "c", {{"region", r}});
      ++k;
    }
  }
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<storage::Database> db = make_db();
  static query::QueryEngine engine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    sql::QueryResult r = sql::query(*db, engine, text);
    (void)sql::render_text(r);
  } catch (const EngineError&) {
  }
  return 0;
}
