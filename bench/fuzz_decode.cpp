// libFuzzer harness: arbitrary bytes as a data file image (binary and JSON
// forms) and as CSV and JSON-lines input. Built with Clang by the MURV_FUZZ
// option (with MURV_SANITIZE for ASan and UBSan); .ci/run runs it:
//
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMURV_FUZZ=ON -DMURV_SANITIZE=ON \
//     -DMURV_BUILD_PYTHON=OFF -DMURV_BUILD_TESTS=OFF
//   cmake --build build-fuzz --target fuzz_decode
//   build-fuzz/fuzz_decode -max_total_time=300 -rss_limit_mb=2048
#include <cstdint>
#include <string_view>

#include "engine/core/error.h"
#include "engine/ingest/csv_reader.h"
#include "engine/ingest/json_reader.h"
#include "engine/ingest/schema_inference.h"
#include "engine/storage/file_format.h"

using namespace murv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path("fuzz.edb");
  try {
    storage::deserialize_bytes<storage::DistributionFile>(bytes, path);
  } catch (const EngineError&) {
  }
  try {
    storage::deserialize_bytes<storage::MetaFile>(bytes, path);
  } catch (const EngineError&) {
  }
  try {
    ingest::RowSet rows = ingest::parse_csv_rows(ingest::FileBuffer::from_text(bytes));
    ingest::infer_schema(rows);
  } catch (const EngineError&) {
  }
  try {
    ingest::RowSet rows = ingest::parse_json_lines_rows(ingest::FileBuffer::from_text(bytes));
    ingest::infer_schema(rows);
  } catch (const EngineError&) {
  }
  return 0;
}
