#include "engine/storage/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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
  db->validate_schema();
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
      // A retry starts from nothing.
      dists_ = ChunkList<core::DistributionObject>(kDistributionsPerChunk);
      joints_ = ChunkList<core::JointDistributionObject>(kJointsPerChunk);
      index_file_.reset();
      keys_part_.reset();
      keys_ = KeyTable();
      keys_loaded_ = true;
      keys_changed_ = false;
      lookups_.clear();
      categories_.clear();
      names_.clear();
      joint_position_.clear();
      joints_loaded_ = true;
      committed_meta_.reset();
      committed_raw_.reset();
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
  meta_ = read_file<MetaFile>(file(0), ReadOptions{commit.checksums[0]});
  if (commit.version >= 5) {
    load_chunked(commit);
    return;
  }
  // Version 4 is read whole and converted at the next flush. Its snapshot
  // store is checked like any file of the commit, then left behind: nothing
  // fills it, and version 5 has none.
  DistributionFile data = read_file_mmap<DistributionFile>(file(1), ReadOptions{commit.checksums[1]});
  read_file<SnapshotStore>(file(3), ReadOptions{commit.checksums[3]});
  load_whole(std::move(data));
}

void Database::load_chunked(const CommitRecord& commit) {
  auto file = [&](size_t i) { return path_ / generation_file_name(kGenerationBases[i], commit.generation); };
  const fs::path dist_path = file(1);
  auto distributions = StoredFile::open(dist_path, commit.checksums[1]);
  auto fail = [&](const fs::path& p, const std::string& why) {
    throw EngineError(ErrorCode::Corruption, "corrupt data file " + p.string() + ": " + why);
  };
  if (distributions->version() != commit.version) fail(dist_path, "version disagrees with its commit record");
  bool joints_started = false;
  for (const ChunkEntry& e : distributions->entries()) {
    if (e.kind != kChunkDistributions && e.kind != kChunkJoints) fail(dist_path, "unknown chunk kind " + std::to_string(e.kind));
    if (e.kind == kChunkDistributions && joints_started) fail(dist_path, "distributions after joints");
    joints_started = joints_started || e.kind == kChunkJoints;
    const bool is_dist = e.kind == kChunkDistributions;
    const size_t per_chunk = is_dist ? dists_.per_chunk() : joints_.per_chunk();
    const size_t before = is_dist ? dists_.size() : joints_.size();
    // Positions are found by arithmetic: every chunk but the last is full.
    if (e.items == 0 || e.items > per_chunk || before % per_chunk != 0) {
      fail(dist_path, "chunk of " + std::to_string(e.items) + " items where " + std::to_string(per_chunk) +
                          " are expected");
    }
    if (e.kind == kChunkDistributions) {
      dists_.attach(distributions, e);
    } else {
      joints_.attach(distributions, e);
    }
  }
  if (dists_.size() >= std::numeric_limits<uint32_t>::max()) fail(dist_path, "too many distributions");
  joints_loaded_ = joints_.size() == 0;
  validate_chunk_ranges();

  const fs::path index_path = file(2);
  index_file_ = StoredFile::open(index_path, commit.checksums[2]);
  if (index_file_->version() != commit.version) fail(index_path, "version disagrees with its commit record");
  uint64_t listed = 0;
  for (const ChunkEntry& e : index_file_->entries()) {
    if (e.kind == kChunkKeys) {
      if (keys_part_) fail(index_path, "two key tables");
      keys_part_ = e;
    } else if (e.kind == kChunkVariableIndex) {
      if (e.first_id >= meta_.schema.variables.size()) fail(index_path, "index part of no variable of the schema");
      VariableLookup& lookup = lookups_[meta_.schema.variables[static_cast<size_t>(e.first_id)].name];
      if (lookup.part) fail(index_path, "two index parts of one variable");
      lookup.part = e;
      lookup.loaded = false;
      listed += e.items;
    } else {
      fail(index_path, "unknown chunk kind " + std::to_string(e.kind));
    }
  }
  if (listed != dists_.size()) {
    fail(index_path, "the index lists " + std::to_string(listed) + " distributions, the data file holds " +
                         std::to_string(dists_.size()));
  }
  if (dists_.size() > 0 && !keys_part_) fail(index_path, "no key table");
  keys_loaded_ = !keys_part_.has_value();
  if (meta_.format_version == kFormatVersion && commit.version == kFormatVersion) {
    committed_meta_ = encode_image(meta_);
    committed_raw_ = commit.raw_segment > 0 ? std::optional<RawLogPosition>(RawLogPosition{commit.raw_segment, commit.raw_bytes})
                                            : std::nullopt;
  }
}

bool Database::unchanged_since_commit() const {
  if (!committed_meta_ || !index_file_ || keys_changed_) return false;
  for (const auto& c : dists_.chunks()) {
    if (!c.clean || !c.file) return false;
  }
  for (const auto& c : joints_.chunks()) {
    if (!c.clean || !c.file) return false;
  }
  for (const auto& [name, lookup] : lookups_) {
    if (lookup.changed) return false;
  }
  const std::optional<RawLogPosition> raw = raw_log_ ? std::optional<RawLogPosition>(raw_log_->position()) : std::nullopt;
  if (raw != committed_raw_) return false;
  return encode_image(meta_) == *committed_meta_;
}

void Database::load_whole(DistributionFile data) {
  validate_ids(data);
  if (data.distributions.size() >= std::numeric_limits<uint32_t>::max()) {
    throw EngineError(ErrorCode::Corruption, "corrupt database " + path_.string() + ": too many distributions");
  }
  rebuild_lookups();
  for (size_t pos = 0; pos < data.distributions.size(); ++pos) {
    core::DistributionObject& d = data.distributions[pos];
    std::optional<uint32_t> kid = keys_.find(d.dimension_key);
    if (!kid) {
      kid = keys_.intern(d.dimension_key);
      keys_changed_ = true;
    }
    d.dimension_key = keys_.at(*kid);
    d.variable = shared_name(d.variable);
    if (auto* c = d.repr.categorical()) c->categories = shared_categories(d.variable, c->categories);
    add_to_lookup(d.variable, pos, *kid);
  }
  dists_.assign(std::move(data.distributions));
  joints_.assign(std::move(data.joints));
  joints_loaded_ = false;
  load_all_joints();
}

void Database::load_earlier_layout() {
  generation_ = 0;
  meta_ = read_file<MetaFile>(path_ / kMetaFile);
  DistributionFile data = writable_ ? read_file<DistributionFile>(path_ / kDistributionsFile)
                                    : read_file_mmap<DistributionFile>(path_ / kDistributionsFile);
  // The stored index is derived data and never read (a crash between the
  // replacement of distributions.edb and dist_index.edb could leave it
  // stale). A damaged snapshot store is refused like any damaged file; a
  // missing one is an empty one. Nothing fills it, and version 5 has none.
  const fs::path snapshots = path_ / kSnapshotsFile;
  if (exists_no_follow(snapshots)) read_file<SnapshotStore>(snapshots);
  load_whole(std::move(data));
}

void Database::validate_schema() const {
  // A stored range that cannot bin values would drop or misplace every count.
  for (const auto& v : meta_.schema.variables) {
    if (const auto* c = v.var_type.continuous(); c && c->range && !core::usable_range(*c->range, c->bins)) {
      throw EngineError(ErrorCode::Corruption, "corrupt database " + path_.string() + ": variable '" + v.name +
                                                   "' has range " + core::range_text(*c->range) +
                                                   " (it must be finite with min < max)");
    }
  }
}

void Database::validate_chunk_ranges() const {
  auto check = [&](const auto& list, uint64_t next, const char* what, const char* counter) {
    uint64_t highest = 0;
    for (size_t i = 0; i < list.chunks().size(); ++i) {
      const ChunkEntry& e = list.chunks()[i].entry;
      auto fail = [&](const char* why) {
        throw EngineError(ErrorCode::Corruption, "corrupt database " + path_.string() + ": " + what +
                                                     " ids of chunk " + std::to_string(i) + " " + why);
      };
      if (e.first_id > e.last_id || e.last_id - e.first_id < e.items - 1) fail("cannot hold its items");
      if (i > 0 && e.first_id <= highest) fail("are not above those of the chunk before");
      highest = e.last_id;
    }
    if (!list.chunks().empty() && next <= highest) {
      throw EngineError(ErrorCode::Corruption, "corrupt database " + path_.string() + ": " + counter + " " +
                                                   std::to_string(next) + " is not above the highest stored " +
                                                   what + " id " + std::to_string(highest));
    }
  };
  check(dists_, meta_.next_distribution_id, "distribution", "next_distribution_id");
  check(joints_, meta_.next_joint_id, "joint", "next_joint_id");
}

void Database::validate_ids(const DistributionFile& data) const {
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
  check(data.distributions, meta_.next_distribution_id, "distribution", "next_distribution_id");
  check(data.joints, meta_.next_joint_id, "joint", "next_joint_id");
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
  if (unchanged_since_commit()) {
    undo_.reset();
    return;
  }
  FileSystem& files = *files_;
  const uint64_t next = generation_ + 1;
  CommitRecord commit;
  commit.generation = next;
  // Everything is encoded before the directory is touched.
  std::string meta_image;
  if (meta_.format_version == kFormatVersion) {
    meta_image = encode_image(meta_);
  } else {
    MetaFile current = meta_;
    current.format_version = kFormatVersion;
    meta_image = encode_image(current);
  }
  // The data files are written from their chunks' frames where they lie.
  std::vector<ImageChunk> data_chunks, index_chunks;
  const std::array<ChunkedImage, 2> data = {encode_distributions_image(data_chunks),
                                            encode_index_image(index_chunks)};
  commit.checksums[0] = image_checksum(meta_image, path_);
  commit.checksums[1] = data[0].header_checksum;
  commit.checksums[2] = data[1].header_checksum;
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
    for (size_t i = 0; i < 3; ++i) {
      const fs::path file = path_ / generation_file_name(kGenerationBases[i], next);
      written.push_back(file);
      with_context("write file " + file.string(), [&] {
        if (i == 0) {
          write_new_file(files, file, meta_image);
        } else {
          write_new_file(files, file, data[i - 1]);
        }
      });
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
  try {
    // The new files hold every chunk now: read them from there (mapped),
    // or from the images when they cannot be mapped.
    auto stored = [&](size_t i) {
      try {
        return StoredFile::open(written[i], commit.checksums[i]);
      } catch (const EngineError&) {
        return StoredFile::from_image(data[i - 1].joined(), written[i]);
      }
    };
    adopt_written(stored(1), stored(2));
  } catch (...) {
    // Out of memory: the chunks keep their earlier stored forms, which
    // stay readable while held.
  }
  // The call's changes are durable now: there is nothing left to undo.
  undo_.reset();
  committed_meta_ = std::move(meta_image);
  committed_raw_ = raw_log_ ? std::optional<RawLogPosition>(raw_log_->position()) : std::nullopt;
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
  s.distributions = dists_.size();
  for (size_t pos = 0; pos < dists_.size(); ++pos) core::add_saturating(s.total_samples, distribution_at(pos).sample_count);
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
  // The key table is read before the call so that the call's keys are the
  // newest, which a rollback removes.
  load_keys();
  Undo undo;
  undo.meta = meta_;
  undo.distributions = dists_.size();
  undo.joints = joints_.size();
  undo.keys = keys_.size();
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
    dists_.truncate(undo.distributions);
    joints_.truncate(undo.joints);
    for (auto& [pos, d] : undo.distributions_before) dists_.item(pos) = std::move(d);
    for (auto& [pos, j] : undo.joints_before) joints_.item(pos) = std::move(j);
    keys_.truncate(undo.keys);
    // Each variable's lookup loses the positions the call added (positions
    // are listed ascending, so they are the last ones).
    for (auto& [name, lookup] : lookups_) {
      if (lookup.positions.empty() || lookup.positions.back() < undo.distributions) continue;
      while (!lookup.positions.empty() && lookup.positions.back() >= undo.distributions) {
        lookup.positions.pop_back();
        lookup.key_ids.pop_back();
      }
      lookup.first_by_key.clear();
      lookup.repeated_keys = false;
      for (size_t i = 0; i < lookup.key_ids.size(); ++i) {
        if (!lookup.first_by_key.insert(lookup.key_ids[i], static_cast<uint32_t>(i))) lookup.repeated_keys = true;
      }
      lookup.changed = true;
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
  variable_position_.clear();
  dimension_position_.clear();
  const auto& schema = meta_.schema;
  for (size_t i = 0; i < schema.variables.size(); ++i) variable_position_.emplace(schema.variables[i].name, i);
  for (size_t i = 0; i < schema.dimensions.size(); ++i) dimension_position_.emplace(schema.dimensions[i].name, i);
  if (joints_loaded_) {
    joint_position_.clear();
    for (size_t i = 0; i < joints_.size(); ++i) {
      const auto& j = joints_.item(i);
      joint_position_.emplace(joint_lookup_key(j.variables.first, j.variables.second, j.dimension_key), i);
    }
  }
}

}  // namespace murv::storage
