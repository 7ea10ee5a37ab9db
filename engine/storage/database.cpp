#include "engine/storage/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "engine/core/error.h"
#include "engine/core/range_check.h"
#include "engine/core/saturating.h"

namespace murv::storage {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

constexpr const char* kIncomplete = "not a complete database (was create interrupted?); call create again";

// Files named for the earlier layout, in generation order.
constexpr std::array<const char*, 4> kEarlierFiles = {Database::kMetaFile, Database::kDistributionsFile,
                                                      Database::kIndexFile, Database::kSnapshotsFile};

bool is_missing_file(const EngineError& e) { return e.os_errno() == ENOENT; }

}  // namespace

void Database::throw_other_process() {
  throw EngineError(ErrorCode::Threading, "database handle was opened in another process; open it again");
}

std::unique_ptr<Database> Database::create(const fs::path& path, const CreateOptions& create_options) {
  const OpenOptions& options = create_options.open;
  FileSystem& files = options.file_system ? *options.file_system : FileSystem::posix();
  with_context("create db dir " + path.string(), [&] {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) throw EngineError::from_errno(ec.value());
    if (files.mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw EngineError::from_errno(errno);
  });
  OpenOptions rw = options;
  rw.read_write = true;
  return open_impl(path, rw, create_options.raw_log);
}

std::unique_ptr<Database> Database::open(const fs::path& path, const OpenOptions& options) {
  return open_impl(path, options, std::nullopt);
}

std::unique_ptr<Database> Database::open_impl(const fs::path& path, const OpenOptions& options,
                                              std::optional<bool> create_raw_log) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw EngineError(ErrorCode::NotFound, "database path does not exist: " + path.string());
  }
  watch_forks();
  // Everything taken so far (the lock included) is released by the
  // unique_ptr if a later step throws.
  std::unique_ptr<Database> db(new Database());
  db->path_ = path;
  db->writable_ = options.read_write;
  db->epoch_ = process_epoch();
  if (options.file_system) db->files_ = options.file_system;
  db->raw_log_options_ = options.raw_log;
  db->max_distributions_ = options.max_distributions;
  if (options.read_write) db->lock_.emplace(DatabaseLock::acquire(path / kLockFile, options.lock));
  if (create_raw_log && !read_commit(path) && !exists_no_follow(path / kMetaFile)) {
    // A new database (or one whose create was interrupted before its first
    // commit): generation 1 of an empty database is its whole creation.
    db->meta_.raw_log_enabled = *create_raw_log;
    db->flush();
  } else {
    db->load();
  }
  db->validate_ids();
  db->rebuild_lookups();
  if (options.read_write) {
    db->remove_stale_files();
    if (db->meta_.raw_log_enabled) {
      std::optional<RawLogPosition> committed;
      if (db->generation_ > 0) {
        // A commit made before the log was opened (the one that creates
        // the database) holds no line of it.
        auto commit = read_commit(path);
        if (commit) {
          committed = commit->raw_segment > 0 ? RawLogPosition{commit->raw_segment, commit->raw_bytes}
                                              : RawLogPosition{1, 0};
        }
      }
      db->raw_log_.emplace(RawLog::open(path / kRawDir, *db->files_, committed, db->raw_log_options_));
      // Record ids continue after the highest id in the log.
      db->meta_.next_raw_record_id = std::max(db->meta_.next_raw_record_id, db->raw_log_->highest_record_id() + 1);
    }
  }
  return db;
}

void Database::load() {
  // A flush by another process may delete the files of the generation being
  // read (after committing the next one): start over from CURRENT then.
  for (int attempt = 0;; ++attempt) {
    try {
      if (auto commit = read_commit(path_)) {
        load_generation(*commit);
      } else if (exists_no_follow(path_ / kMetaFile)) {
        load_earlier_layout();
      } else {
        throw EngineError(ErrorCode::NotFound, kIncomplete).add_context("open " + path_.string());
      }
      return;
    } catch (const EngineError& e) {
      if (attempt >= 50 || !is_missing_file(e)) throw;
      auto now = read_commit(path_);
      if (now && now->generation == generation_ && generation_ != 0) throw;
    }
  }
}

void Database::load_generation(const CommitRecord& commit) {
  generation_ = commit.generation;
  auto file = [&](size_t i) { return path_ / generation_file_name(kGenerationBases[i], commit.generation); };
  auto sum = [&](size_t i) { return ReadOptions{commit.checksums[i], nullptr}; };
  meta_ = read_file<MetaFile>(file(0), sum(0));
  if (writable_) {
    // A writer keeps the stored chunks so that its flushes reuse them.
    ReadOptions options = sum(1);
    options.chunks = &chunk_cache_;
    data_ = read_file<DistributionFile>(file(1), options);
  } else {
    data_ = read_file_mmap<DistributionFile>(file(1), sum(1));
  }
  // The stored index is derived data: the index rebuilt from the
  // distributions is always right, so the file is only rewritten at flush.
  index_ = rebuild_index(data_.distributions);
  snapshots_ = read_file<SnapshotStore>(file(3), sum(3));
}

void Database::load_earlier_layout() {
  generation_ = 0;
  meta_ = read_file<MetaFile>(path_ / kMetaFile);
  data_ = writable_ ? read_file<DistributionFile>(path_ / kDistributionsFile)
                    : read_file_mmap<DistributionFile>(path_ / kDistributionsFile);
  // A crash between the replacement of distributions.edb and dist_index.edb
  // could leave the stored index stale; the rebuilt one is always right.
  index_ = rebuild_index(data_.distributions);
  snapshots_ = SnapshotStore{};
  // A missing store is an empty one; a damaged one is refused like any
  // damaged file (replacing it by an empty store would lose its entries at
  // the next flush).
  const fs::path snapshots = path_ / kSnapshotsFile;
  if (exists_no_follow(snapshots)) snapshots_ = read_file<SnapshotStore>(snapshots);
}

void Database::validate_ids() const {
  // A stored range that cannot bin values would drop or misplace every count.
  for (const auto& v : meta_.schema.variables) {
    if (const auto* c = v.var_type.continuous(); c && c->range && !core::usable_range(*c->range, c->bins)) {
      throw EngineError(ErrorCode::Corruption, "corrupt database " + path_.string() + ": variable '" + v.name +
                                                   "' has range " + core::range_text(*c->range) +
                                                   " (it must be finite with min < max)");
    }
  }
  auto check = [&](const auto& items, uint64_t next, const char* what, const char* counter) {
    uint64_t highest = 0;
    bool increasing = true;
    for (const auto& item : items) {
      increasing = increasing && item.id > highest;
      highest = std::max(highest, item.id);
    }
    auto fail = [&](std::string why) {
      throw EngineError(ErrorCode::Corruption, "corrupt database " + path_.string() + ": " + why);
    };
    if (!increasing) {
      std::unordered_set<uint64_t> seen;
      seen.reserve(items.size());
      for (const auto& item : items) {
        if (!seen.insert(item.id).second) fail(std::string(what) + " id " + std::to_string(item.id) + " is stored twice");
      }
    }
    if (!items.empty() && next <= highest) {
      fail(std::string(counter) + " " + std::to_string(next) + " is not above the highest stored " + what + " id " +
           std::to_string(highest));
    }
  };
  check(data_.distributions, meta_.next_distribution_id, "distribution", "next_distribution_id");
  check(data_.joints, meta_.next_joint_id, "joint", "next_joint_id");
}

void Database::remove_stale_files() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_, ec)) {
    const std::string name = entry.path().filename().string();
    bool stale = name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
    if (auto g = generation_of_file_name(name)) stale = stale || *g != generation_;
    if (generation_ != 0) {
      for (const char* earlier : kEarlierFiles) stale = stale || name == earlier;
    }
    if (stale) files_->unlink(entry.path().c_str());
  }
}

void Database::flush() {
  check_process();
  if (!writable_) return;
  if (in_memory_) {
    // Nothing to write: the call's changes are final once it succeeds.
    undo_.reset();
    return;
  }
  FileSystem& files = *files_;
  const uint64_t next = generation_ + 1;
  CommitRecord commit;
  commit.generation = next;
  // Everything is encoded before the directory is touched.
  std::array<std::string, 4> images;
  if (meta_.format_version == kFormatVersion) {
    images[0] = encode_image(meta_);
  } else {
    MetaFile current = meta_;
    current.format_version = kFormatVersion;
    images[0] = encode_image(current);
  }
  images[1] = encode_image(data_, chunk_cache_);
  // The index changes only when distributions are added (or a rollback
  // removes them); the snapshot store never changes.
  if (index_image_count_ != data_.distributions.size()) {
    index_image_ = encode_image(index_);
    index_image_count_ = data_.distributions.size();
  }
  images[2] = index_image_;
  if (snapshots_image_.empty()) snapshots_image_ = encode_image(snapshots_);
  images[3] = snapshots_image_;
  for (size_t i = 0; i < images.size(); ++i) commit.checksums[i] = image_checksum(images[i], path_);
  if (raw_log_) {
    commit.raw_segment = raw_log_->position().segment;
    commit.raw_bytes = raw_log_->position().bytes;
  }
  const std::optional<CommitRecord> previous = generation_ > 0 ? read_commit(path_) : std::nullopt;
  const fs::path current = path_ / kCurrentFile;

  std::vector<fs::path> written;
  bool renamed = false;
  try {
    // The log lines the commit counts reach the disk before the commit.
    if (raw_log_) with_context("sync raw log", [&] { raw_log_->sync(); });
    for (size_t i = 0; i < images.size(); ++i) {
      const fs::path file = path_ / generation_file_name(kGenerationBases[i], next);
      written.push_back(file);
      with_context("write file " + file.string(), [&] { write_new_file(files, file, images[i]); });
    }
    with_context("sync directory " + path_.string(), [&] { sync_directory(files, path_); });
    with_context("write file " + current.string(), [&] {
      // replace_file, with the rename observed: after it, a failure must
      // put the previous commit record back.
      const std::string image = encode_commit(commit);
      const fs::path tmp = path_ / (".CURRENT.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(next));
      write_new_file(files, tmp, image);
      if (files.rename(tmp.c_str(), current.c_str()) != 0) {
        int err = errno;
        files.unlink(tmp.c_str());
        throw EngineError::from_errno(err);
      }
      renamed = true;
      sync_directory(files, path_);
    });
  } catch (...) {
    if (renamed) {
      try {
        if (previous) {
          replace_file(files, current, encode_commit(*previous));
        } else {
          if (files.unlink(current.c_str()) != 0) throw EngineError::from_errno(errno);
          sync_directory(files, path_);
        }
      } catch (...) {
        // The previous commit could not be put back: the new generation may
        // be the database now, so its files stay.
        written.clear();
      }
    }
    for (const auto& f : written) files.unlink(f.c_str());
    throw;
  }
  // Committed. The previous generation (or the earlier layout's files) is
  // no longer the database; failing to delete it is harmless (the next
  // read-write open removes it).
  const uint64_t old = generation_;
  generation_ = next;
  // The call's changes are durable now: there is nothing left to undo.
  undo_.reset();
  try {
    if (old > 0) {
      for (const char* base : kGenerationBases) files.unlink((path_ / generation_file_name(base, old)).c_str());
    } else {
      for (const char* name : kEarlierFiles) {
        if (exists_no_follow(path_ / name)) files.unlink((path_ / name).c_str());
      }
    }
  } catch (...) {
    // Even running out of memory here cannot undo the commit.
  }
}

std::unique_ptr<Database> Database::create_in_memory(const core::Schema& schema) {
  std::unique_ptr<Database> db(new Database());
  db->writable_ = true;
  db->in_memory_ = true;
  db->epoch_ = process_epoch();
  db->meta_.raw_log_enabled = false;
  for (const auto& v : schema.variables) db->define_variable(v);
  for (const auto& d : schema.dimensions) db->define_dimension(d);
  for (const auto& [a, b] : schema.joints) db->define_joint(a, b);
  return db;
}

DatabaseStats Database::stats() const {
  check_process();
  DatabaseStats s;
  s.distributions = data_.distributions.size();
  for (const auto& d : data_.distributions) core::add_saturating(s.total_samples, d.sample_count);
  s.variables = meta_.schema.variables.size();
  s.dimensions = meta_.schema.dimensions.size();
  return s;
}

void Database::require_writable() const {
  check_process();
  if (!writable_) throw EngineError(ErrorCode::ReadOnly, "database opened in read-only mode");
}

void Database::begin_call() {
  check_process();
  if (call_depth_++ > 0) return;
  Undo undo;
  undo.meta = meta_;
  undo.distributions = data_.distributions.size();
  undo.joints = data_.joints.size();
  undo.distribution_saved.assign(undo.distributions, false);
  undo.joint_saved.assign(undo.joints, false);
  if (raw_log_) undo.log = raw_log_->position();
  undo_.emplace(std::move(undo));
}

void Database::commit_call() {
  if (call_depth_ > 0 && --call_depth_ == 0) undo_.reset();
}

void Database::rollback_call() noexcept {
  if (call_depth_ == 0) return;
  if (--call_depth_ > 0) return;  // the outermost call decides
  if (!undo_) return;             // committed by a flush inside the call
  Undo undo = std::move(*undo_);
  undo_.reset();
  try {
    for (size_t i = undo.distributions; i < data_.distributions.size(); ++i) {
      const auto& d = data_.distributions[i];
      auto it = index_.by_key.find(DistIndex::text_key(d.variable, d.dimension_key));
      if (it != index_.by_key.end() && it->second == d.id) index_.by_key.erase(it);
    }
    data_.distributions.resize(std::min(undo.distributions, data_.distributions.size()));
    data_.joints.resize(std::min(undo.joints, data_.joints.size()));
    chunk_cache_.mark_distributions_from(undo.distributions);
    chunk_cache_.mark_joints_from(undo.joints);
    index_image_count_ = static_cast<size_t>(-1);
    for (auto& [pos, d] : undo.distributions_before) {
      data_.distributions[pos] = std::move(d);
      chunk_cache_.mark_distribution(pos);
    }
    for (auto& [pos, j] : undo.joints_before) {
      data_.joints[pos] = std::move(j);
      chunk_cache_.mark_joint(pos);
    }
    meta_ = std::move(undo.meta);
    rebuild_lookups();
  } catch (...) {
    // Only allocation can fail here; the lookups are rebuilt at the next
    // successful rollback or open.
  }
  if (raw_log_ && undo.log) raw_log_->truncate_to(*undo.log);
}

void Database::rebuild_lookups() {
  position_by_id_.clear();
  positions_by_variable_.clear();
  joint_position_.clear();
  variable_position_.clear();
  dimension_position_.clear();
  const auto& schema = meta_.schema;
  for (size_t i = 0; i < schema.variables.size(); ++i) variable_position_.emplace(schema.variables[i].name, i);
  for (size_t i = 0; i < schema.dimensions.size(); ++i) dimension_position_.emplace(schema.dimensions[i].name, i);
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
