// libFuzzer harness: arbitrary bytes as a data file image (binary and JSON
// forms) and as CSV and JSON-lines input. Images of the current version are
// decoded twice: as given (checksums almost never match) and with their
// checksums recomputed, so that the chunk table and the chunk decoder behind
// the checksums are explored too. Built with Clang by the MURV_FUZZ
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
#include "engine/storage/binary_codec.h"
#include "engine/storage/checksum.h"
#include "engine/storage/file_format.h"

using namespace murv;

namespace {

// Rewrites the chunk and header checksums of a current-version image so that
// they match its bytes; other inputs are returned unchanged.
std::string with_valid_checksums(std::string_view bytes) {
  std::string out(bytes);
  if (out.size() < 24 || out.compare(0, 4, "MURV") != 0) return out;
  storage::Decoder head(std::string_view(out).substr(4, 12));
  if (head.u32() < storage::kFirstChunkedVersion) return out;
  const uint64_t count = head.u64();
  if (count > (out.size() - 24) / 64) return out;
  const size_t header_end = 16 + static_cast<size_t>(count) * 64;
  for (uint64_t i = 0; i < count; ++i) {
    storage::Decoder e(std::string_view(out).substr(16 + i * 64 + 32, 16));
    const uint64_t offset = e.u64(), stored = e.u64();
    if (offset > out.size() || stored > out.size() - offset) continue;
    storage::Encoder sum;
    sum.u64(storage::checksum64(std::string_view(out).substr(offset, stored)));
    out.replace(16 + i * 64 + 56, 8, sum.bytes());
  }
  storage::Encoder sum;
  sum.u64(storage::checksum64(std::string_view(out).substr(0, header_end)));
  out.replace(header_end, 8, sum.bytes());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path("fuzz.edb");
  const std::string fixed = with_valid_checksums(bytes);
  for (std::string_view image : {bytes, std::string_view(fixed)}) {
    try {
      storage::deserialize_bytes<storage::DistributionFile>(image, path);
    } catch (const EngineError&) {
    }
    try {
      storage::deserialize_bytes<storage::MetaFile>(image, path);
    } catch (const EngineError&) {
    }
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
