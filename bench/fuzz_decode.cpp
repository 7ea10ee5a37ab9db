// libFuzzer harness: arbitrary bytes as a data file image (binary and JSON
// forms) and as CSV and JSON-lines input. Images of the chunked versions are
// decoded twice: as given (checksums almost never match) and with their
// checksums recomputed, so that the chunk table and the chunk decoder behind
// the checksums are explored too. With checksums recomputed, the bytes are
// also committed as the index file of a small database (a generation made
// once per process) and every lookup is read from it, which drives the
// on-demand reading of the key table and the variable parts and their
// checks against the distributions. Built with Clang by the MURV_FUZZ
// option (with MURV_SANITIZE for ASan and UBSan); .ci/run runs it:
//
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMURV_FUZZ=ON -DMURV_SANITIZE=ON \
//     -DMURV_BUILD_PYTHON=OFF -DMURV_BUILD_TESTS=OFF
//   cmake --build build-fuzz --target fuzz_decode
//   build-fuzz/fuzz_decode -max_total_time=300 -rss_limit_mb=2048
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <string_view>

#include "engine/core/error.h"
#include "engine/ingest/csv_reader.h"
#include "engine/ingest/json_reader.h"
#include "engine/ingest/schema_inference.h"
#include "engine/storage/binary_codec.h"
#include "engine/storage/checksum.h"
#include "engine/storage/commit_record.h"
#include "engine/storage/database.h"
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

// A database of a few distributions over two variables and dimensions,
// created once; each input replaces its index file (and CURRENT's checksum
// of it).
// Removes the template database when the process ends.
struct TemplateDirectory {
  std::filesystem::path path;
  ~TemplateDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& template_database() {
  static const TemplateDirectory dir{[] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / ("murv_fuzz_" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    auto db = storage::Database::create(d, storage::CreateOptions{false, {}});
    db->define_variable({"x", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}}});
    db->define_variable({"c", core::VariableType{core::VariableType::Categorical{{"a", "b"}, true}}});
    storage::CallGuard call(*db);
    for (int k = 0; k < 6; ++k) {
      const core::DimensionKey key{{"r", std::to_string(k % 3)}, {"d", std::to_string(k)}};
      db->increment_at(db->ensure_distribution_position(k % 2 ? "x" : "c", key), storage::CountDelta::Kind::Histogram,
                       std::vector<uint64_t>{1, 1}, 0);
    }
    db->flush();
    call.commit();
    return d;
  }()};
  return dir.path;
}

void read_lookups_with_index(std::string_view image) {
  const std::filesystem::path& dir = template_database();
  storage::CommitRecord commit = *storage::read_commit(dir);
  const std::filesystem::path index = dir / storage::generation_file_name("dist_index", commit.generation);
  try {
    commit.checksums[2] = storage::image_checksum(image, index);
  } catch (const EngineError&) {
    return;
  }
  // Plain writes: nothing here needs to reach the disk.
  std::ofstream(index, std::ios::binary | std::ios::trunc) << image;
  std::ofstream(dir / storage::kCurrentFile, std::ios::binary | std::ios::trunc) << storage::encode_commit(commit);
  try {
    auto db = storage::Database::open(dir, storage::OpenOptions::read_only());
    for (size_t i = 0; i < db->distribution_count(); ++i) {
      const core::DistributionObject& d = db->distribution_at(i);
      db->position_of(d.variable, d.dimension_key);
    }
    for (const char* v : {"x", "c"}) {
      db->positions_of_variable(v);
      db->positions_matching(v, {{"r", "1"}});
      db->positions_matching(v, {{"r", "0"}, {"d", "3"}});
    }
    db->dimension_values("r");
    db->dimension_value_occurs("d", "4");
  } catch (const EngineError&) {
  } catch (const std::out_of_range&) {
  }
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
  read_lookups_with_index(fixed);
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
