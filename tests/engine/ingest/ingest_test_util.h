// Helpers shared by the ingestion tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/core/error.h"
#include "engine/ingest/cell.h"
#include "engine/ingest/row_set.h"
#include "test_support.h"

namespace murv::ingest::testing {

// A row as JSON with its columns in visiting order: {"a":"1","b":2}.
inline std::string row_json(RowRef row, const RowSet& set) {
  std::string out = "{";
  bool first = true;
  for (auto [column, cell] : row) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += set.column_name(column);
    out += "\":";
    append_cell_json(out, cell);
  }
  return out + "}";
}

// All rows, one per line.
inline std::string rows_json(const RowSet& set) {
  std::string out;
  for (size_t i = 0; i < set.size(); ++i) out += row_json(set[i], set) + "\n";
  return out;
}

using test_support::error_of;

// A directory for test files, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    path_ = test_support::unique_temp_path("murv_ingest_test_");
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace murv::ingest::testing
