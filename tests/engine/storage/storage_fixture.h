// A temporary database directory and a small "call" that changes a
// database the way ingestion does (schema, new and existing distributions,
// a joint, raw-log lines, one flush), shared by the reliability tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "engine/core/error.h"
#include "engine/storage/database.h"
#include "test_support.h"
#include "tests/engine/database_contents.h"

namespace murv::storage::testing {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::spit;
using test_support::TempDirTest;

// Everything a caller can observe of a database except times: schema size,
// counters, each distribution's identity and counts and what the lookups
// find for it, joints, the raw log. Reads every chunk and index part.
inline std::string digest(const Database& db) {
  std::ostringstream out;
  const auto& m = db.meta();
  out << "vars " << m.schema.variables.size() << " joints " << m.schema.joints.size() << " next " << m.next_distribution_id
      << "/" << m.next_joint_id << "/" << m.next_raw_record_id << "\n";
  for (const auto& d : test_support::all_distributions(db)) {
    out << d.id << " " << d.variable << " " << core::canonical_dimension_key(d.dimension_key) << " n=" << d.sample_count
        << " total=" << d.repr.total_count() << " v=" << d.version << " at " << db.position_of(d.variable, d.dimension_key).value_or(9999)
        << " of " << db.positions_of_variable(d.variable).size() << "\n";
  }
  for (const auto& j : test_support::all_joints(db)) out << "joint " << j.id << " n=" << j.sample_count << "\n";
  std::error_code ec;
  for (uint64_t s = 1; fs::exists(db.path() / "raw" / RawLog::segment_name(s), ec); ++s) {
    out << "log " << s << ":\n" << slurp(db.path() / "raw" / RawLog::segment_name(s));
  }
  return out.str();
}

inline std::string reopened_digest(const fs::path& dir) { return digest(*Database::open(dir, OpenOptions::read_only())); }

// One all-or-nothing call: `batches` batches of `rows` rows each, one
// distribution per batch key, raw lines written before each batch's counts
// (as ingestion does), a joint, then the flush.
inline void counting_call(Database& db, int call, int batches = 3, uint64_t rows = 2) {
  CallGuard guard(db);
  if (db.schema().find_variable("x") == nullptr) {
    db.define_variable({"x", core::VariableType{core::VariableType::Continuous{4, core::Range{0, 4}}}});
    db.define_variable({"y", core::VariableType{core::VariableType::Categorical{{"a", "b"}, true}}});
    db.define_joint("x", "y");
  }
  for (int b = 0; b < batches; ++b) {
    std::string lines;
    for (uint64_t r = 0; r < rows; ++r) {
      RawLog::append_line(lines, db.take_raw_record_id(), "{\"x\":" + std::to_string(call) + "}");
    }
    if (RawLog* log = db.raw_log()) log->append_lines(lines);
    // Keys shared between calls (existing distributions) and new ones.
    const core::DimensionKey key{{"k", std::to_string((call + b) % 4)}};
    size_t pos = db.ensure_distribution_position("x", key);
    db.increment_at(pos, CountDelta::Kind::Histogram, std::vector<uint64_t>{rows, 0, 0, 0}, 0);
    db.finalize_at(pos, 1700000000);
    size_t jpos = db.ensure_joint_position("x", "y", key);
    auto& joint = db.joint_at(jpos);
    joint.sample_count += rows;
  }
  db.flush();
  guard.commit();
}

}  // namespace murv::storage::testing
