#include "engine/storage/database.h"

#include <sys/stat.h>

#include <system_error>

#include "engine/core/error.h"

namespace murv::storage {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<Database> Database::create_with_options(const fs::path& path, bool raw_log_enabled) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw EngineError(ec.message()).add_context("create db dir " + path.string());
  if (raw_log_enabled) {
    fs::create_directories(path / kRawDir, ec);
    if (ec) throw EngineError(ec.message()).add_context("create raw dir " + path.string());
  }
  MetaFile meta;
  meta.raw_log_enabled = raw_log_enabled;
  ensure_file(path / kMetaFile, meta);
  ensure_file(path / kDistributionsFile, DistributionFile{});
  ensure_file(path / kIndexFile, DistIndex{});
  ensure_snapshot_file(path / kSnapshotsFile);
  return open(path, true);
}

std::unique_ptr<Database> Database::open(const fs::path& path, bool read_write) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw EngineError("database path does not exist: " + path.string());
  }
  // Everything taken so far (the lock included) is released by the
  // unique_ptr if a later step throws.
  std::unique_ptr<Database> db(new Database());
  db->path_ = path;
  db->writable_ = read_write;
  if (read_write) db->lock_.emplace(DatabaseLock::acquire(path / kLockFile));
  db->meta_ = read_file<MetaFile>(path / kMetaFile);
  db->data_ = read_write ? read_file<DistributionFile>(path / kDistributionsFile)
                         : read_file_mmap<DistributionFile>(path / kDistributionsFile);
  // The stored index is derived data. A crash between the replacement of
  // distributions.edb and dist_index.edb can leave it stale, and a stale
  // index would make ingestion create a second distribution for a key. The
  // index rebuilt from the distributions is always right, so it is used;
  // the stored file is only rewritten at flush.
  db->index_ = rebuild_index(db->data_.distributions);
  const fs::path snapshots = path / kSnapshotsFile;
  if (exists_no_follow(snapshots)) {
    try {
      db->snapshots_ = read_file<SnapshotStore>(snapshots);
    } catch (const EngineError&) {
      db->snapshots_ = SnapshotStore{};
    }
  }
  if (db->meta_.raw_log_enabled) db->raw_log_.emplace(RawLog::create(path / kRawDir));
  db->rebuild_lookups();
  return db;
}

std::unique_ptr<Database> Database::create_in_memory(const core::Schema& schema) {
  std::unique_ptr<Database> db(new Database());
  db->writable_ = true;
  db->in_memory_ = true;
  db->meta_.raw_log_enabled = false;
  for (const auto& v : schema.variables) db->define_variable(v);
  for (const auto& d : schema.dimensions) db->define_dimension(d);
  for (const auto& [a, b] : schema.joints) db->define_joint(a, b);
  return db;
}

void Database::flush() {
  if (!writable_ || in_memory_) return;
  write_file(path_ / kMetaFile, meta_);
  write_file(path_ / kDistributionsFile, data_);
  write_file(path_ / kIndexFile, index_);
  write_file(path_ / kSnapshotsFile, snapshots_);
}

DatabaseStats Database::stats() const {
  DatabaseStats s;
  s.distributions = data_.distributions.size();
  for (const auto& d : data_.distributions) s.total_samples += d.sample_count;
  s.variables = meta_.schema.variables.size();
  s.dimensions = meta_.schema.dimensions.size();
  return s;
}

void Database::require_writable() const {
  if (!writable_) throw EngineError("database opened in read-only mode");
}

void Database::rebuild_lookups() {
  position_by_id_.clear();
  positions_by_variable_.clear();
  joint_position_.clear();
  const auto& dists = data_.distributions;
  position_by_id_.reserve(dists.size());
  for (size_t i = 0; i < dists.size(); ++i) {
    position_by_id_.emplace(dists[i].id, i);
    positions_by_variable_[dists[i].variable].push_back(i);
  }
  for (size_t i = 0; i < data_.joints.size(); ++i) {
    const auto& j = data_.joints[i];
    joint_position_.emplace(joint_lookup_key(j.variables.first, j.variables.second, j.dimension_key), i);
  }
}

}  // namespace murv::storage
