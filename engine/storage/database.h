// The in-memory form of one database directory. Its parts are read from the
// committed generation when first used (below) and written back at flush as
// a new generation of files committed by one rename (layout in
// file_format.h); between the two, all updates work on memory. Not
// thread-safe: one thread uses a Database at a time (reading a distribution
// may read its chunk; reading one already read changes nothing, so
// distributions a call has just changed may be read from several threads),
// and only in the process that opened it (after a fork every operation of
// an inherited handle fails and its destructor touches no file and no lock).
//
// Memory: the distributions of one slice share one copy of their key, the
// tables of a variable one copy of its name and categories; the lookups
// hold 4-byte key ids and an 8-byte slot per distribution.
//
// All-or-nothing calls: a public call that changes the database runs inside
// begin_call()/commit_call() (or a CallGuard). The database keeps an undo
// record for the call: the metadata before it, the number of distributions
// and joints, a copy of each existing distribution or joint taken when the
// call first changes it (so the cost follows what the call touches), and
// the raw log's position. rollback_call() restores all of it and cuts the
// call's raw-log lines, so memory and files are as before the call.
//
// Partial reads and writes: an open reads CURRENT, the meta file and the
// chunk tables only (layout in file_format.h). A chunk of 1,024
// distributions is read, checksum-verified and checked against the index
// when one of its distributions is first used; a variable's part of the
// index when the variable is first looked up; the key table when a key is
// first looked up; the joints at the first joint lookup. Damage found then
// is the same ErrorCode::Corruption (naming the file) an open reports, and
// changes nothing. A flush copies the stored bytes of every chunk that was
// not changed (read or not) and encodes only the others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/dimension_key.h"
#include "engine/core/distribution.h"
#include "engine/core/error.h"
#include "engine/core/schema.h"
#include "engine/storage/commit_record.h"
#include "engine/storage/chunk_list.h"
#include "engine/storage/dist_index.h"
#include "engine/storage/key_position_map.h"
#include "engine/storage/key_table.h"
#include "engine/storage/file_format.h"
#include "engine/storage/file_system.h"
#include "engine/storage/process_epoch.h"
#include "engine/storage/lock.h"
#include "engine/storage/raw_log.h"

namespace murv::storage {

struct DatabaseStats {
  uint64_t distributions = 0;
  uint64_t total_samples = 0;
  uint64_t variables = 0;
  uint64_t dimensions = 0;
};

// Counts accumulated for one distribution: per bin index (histograms) or per
// category position plus the unknown bucket (categorical).
struct CountDelta {
  enum class Kind { Histogram, Categorical };
  Kind kind = Kind::Histogram;
  std::vector<uint64_t> counts;
  uint64_t unknown = 0;
};

// A schema read from a file is used as stored, so a damaged one could ask
// for billions of bins; counting refuses tables with more cells than this
// instead of allocating them.
inline constexpr uint64_t kMaxCountCells = uint64_t{1} << 26;
EngineError too_many_bins(std::string_view variable, uint64_t bins);
EngineError joint_too_large(std::string_view a, std::string_view b);

// (variable, dimension key) of a distribution touched by a batch.
using DistributionRef = std::pair<std::string, core::DimensionKey>;

struct OpenOptions {
  bool read_write = true;
  // Every write goes through this; null means the POSIX file system.
  FileSystem* file_system = nullptr;
  RawLogOptions raw_log;
  // How long a read-write open waits for another writer's lock.
  LockOptions lock;
  // The most single-variable distributions the database may hold (each
  // costs memory while open); creating one more fails the call with
  // ErrorCode::InvalidArgument. None: no limit.
  std::optional<uint64_t> max_distributions;

  // A read-only open, every other choice left as default.
  static OpenOptions read_only() {
    OpenOptions options;
    options.read_write = false;
    return options;
  }
};

struct CreateOptions {
  // Whether a new database keeps the raw log of every counted record; an
  // existing database keeps its own setting.
  bool raw_log = true;
  // How the database is then opened (always read-write).
  OpenOptions open;
};

class Database {
 public:
  static constexpr const char* kMetaFile = "meta.edb";
  static constexpr const char* kDistributionsFile = "distributions.edb";
  static constexpr const char* kIndexFile = "dist_index.edb";
  static constexpr const char* kSnapshotsFile = "snapshots.edb";
  static constexpr const char* kLockFile = "lock.edb";
  static constexpr const char* kRawDir = "raw";

  // Makes the directory and any missing data file, then opens read-write.
  // A directory holding files but no committed generation (an interrupted
  // create) is completed.
  static std::unique_ptr<Database> create(const std::filesystem::path& path, const CreateOptions& options = {});
  static std::unique_ptr<Database> open(const std::filesystem::path& path, const OpenOptions& options);
  // A writable database that lives only in memory: no directory, no lock,
  // no raw log, and flush() writes nothing. Its schema starts as `schema`
  // (validated like definitions made one by one). Used to count rows
  // against a fixed schema without anything on disk.
  static std::unique_ptr<Database> create_in_memory(const core::Schema& schema);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Releases the lock; does not flush.
  ~Database() = default;

  // Writes and commits the next generation; nothing when read-only, and
  // nothing when the committed generation already holds everything (no
  // change since it was read or written). On failure the previous
  // generation stays the database and nothing of the new one is left
  // behind.
  void flush();
  DatabaseStats stats() const;

  // --- all-or-nothing calls (nested calls join the outermost) ---
  void begin_call();
  void commit_call();
  // Restores the state of begin_call(); a no-op once the call's changes
  // were committed by a flush.
  void rollback_call() noexcept;
  bool in_call() const { return call_depth_ > 0; }

  // Throws ErrorCode::Threading when used in another process than the one
  // that opened it.
  void check_process() const {
    if (epoch_ != process_epoch()) throw_other_process();
  }
  // The committed generation (0 before the first commit of a generation).
  uint64_t generation() const { return generation_; }

  // --- schema ---
  void define_variable(core::VariableDefinition definition);
  void define_dimension(core::DimensionDefinition definition);
  // Declares a joint pair: both must be variables, distinct, and not yet
  // declared in either order.
  void define_joint(const std::string& variable_a, const std::string& variable_b);
  // Appends `added` to the categories of a categorical variable, and to
  // every stored distribution and joint of it (with zero counts), so that
  // every stored table keeps the schema's category order. Names already
  // present are refused: a category keeps one position.
  void extend_categories(std::string_view variable, const std::vector<std::string>& added);

  // --- distributions ---
  uint64_t ensure_distribution(std::string_view variable, const core::DimensionKey& key);
  void increment_distribution(std::string_view variable, const core::DimensionKey& key,
                              const CountDelta& delta);
  // Refreshes sample_count, entropy, version and last_updated of each pair
  // once (duplicates in the list are finalised once).
  void finalize_distributions(const std::vector<DistributionRef>& touched);

  // Position-based forms of the above for the ingestion hot path.
  // A new distribution shares `key`'s stored copy when the key is new to
  // the database (pass the same SharedKey for every variable of a slice).
  size_t ensure_distribution_position(std::string_view variable, const core::SharedKey& key);
  void increment_at(size_t position, const CountDelta& delta);
  void increment_at(size_t position, CountDelta::Kind kind, std::span<const uint64_t> counts, uint64_t unknown);
  void finalize_positions(const std::vector<size_t>& positions);
  // For a caller that counts rows into a distribution itself: takes the
  // undo copy first, as increment_at does, and hands out the table whose
  // cells, unknown bucket and total the caller then raises (saturating).
  // The reference stays valid while the distribution exists (a rollback of
  // the call that made it removes it); finalise the distribution once the
  // counting is done.
  core::DistributionRepr& repr_for_counting(size_t position);
  // Finalises one distribution with the time `now`; `entropy`, when given,
  // was computed by the caller from the current counts.
  void finalize_at(size_t position, uint64_t now, std::optional<double> entropy = std::nullopt);
  // For a caller that counts a whole call's rows before finalising: the
  // entropy of the distribution's current counts, as finalize_at stores it.
  // Only reads, so several threads may ask at once while no one writes.
  double entropy_at(size_t position) const;
  // finalize_at for a distribution that `versions` batches of the current
  // call counted into: sample_count from the counts, the given entropy,
  // version raised by `versions`, last_updated `now` (the time of the last
  // of those batches).
  void finalize_batches_at(size_t position, uint64_t now, uint64_t versions, double entropy);

  // --- joints ---
  void ensure_joint_distribution(std::string_view a, std::string_view b, const core::DimensionKey& key);
  const core::JointDistributionObject* get_joint_distribution(std::string_view a, std::string_view b,
                                                              const core::DimensionKey& key) const;
  core::JointDistributionObject* get_joint_distribution_mut(std::string_view a, std::string_view b,
                                                            const core::DimensionKey& key);
  // Position-based forms for the ingestion hot path.
  size_t ensure_joint_position(std::string_view a, std::string_view b, const core::DimensionKey& key);
  // Adds `cells` (row-major, `y_size` cells per x) to the joint at
  // `position`, saturating, keeping its totals and sample count, and keeps
  // the undo copy like increment_at. Cells outside the joint's grid (and any
  // non-zero cell of a conditional slot that is not a histogram) change
  // nothing.
  void increment_joint_at(size_t position, size_t y_size, std::span<const uint64_t> cells);
  core::JointDistributionObject& joint_at(size_t position) {
    check_process();
    if (position >= joints_.size()) throw std::out_of_range("joint position");
    touch_joint(position);
    return joints_.item(position);
  }

  // --- reading ---
  // Distributions and joints are addressed by position: creation order,
  // stable for the life of the handle (a rollback only removes the newest).
  size_t distribution_count() const;
  // Throws std::out_of_range past the end.
  const core::DistributionObject& distribution_at(size_t position) const;
  size_t joint_count() const;
  const core::JointDistributionObject& joint(size_t position) const;

  // --- lookups (built per variable on first use, kept current as
  // distributions are added, restored by rollback_call) ---
  // The first distribution of `variable` in creation order whose key is
  // exactly `key`.
  std::optional<size_t> position_of(std::string_view variable, const core::DimensionKey& key) const;
  // Positions (in creation order) of the distributions of a variable (a
  // database holds fewer than 2^32 distributions).
  const std::vector<uint32_t>& positions_of_variable(std::string_view variable) const;
  // Positions (in creation order) of the distributions of `variable` whose
  // key holds every filter pair (it may hold more dimensions).
  std::vector<size_t> positions_matching(std::string_view variable,
                                         const std::map<std::string, std::string>& filters) const;
  // First distribution of `variable` in creation order whose key holds every
  // filter pair (it may hold more dimensions).
  const core::DistributionObject* find_distribution_by_reference(
      std::string_view variable, const std::map<std::string, std::string>& filters) const;
  // Distinct values of a dimension over all single-variable distributions,
  // ascending byte order.
  std::vector<std::string> dimension_values(std::string_view dimension) const;
  // Whether some single-variable distribution's key holds the pair.
  bool dimension_value_occurs(std::string_view dimension, std::string_view value) const;
  // First distribution with this id in creation order, or nullptr.
  const core::DistributionObject* distribution_by_id(uint64_t id) const;

  // --- state ---
  const std::filesystem::path& path() const { return path_; }
  bool writable() const { return writable_; }
  bool in_memory() const { return in_memory_; }
  const MetaFile& meta() const {
    check_process();
    return meta_;
  }
  const core::Schema& schema() const {
    check_process();
    return meta_.schema;
  }
  RawLog* raw_log() {
    check_process();
    return raw_log_ ? &*raw_log_ : nullptr;
  }
  bool raw_log_enabled() const {
    check_process();
    return meta_.raw_log_enabled;
  }
  // Hands out the next raw record id (the counter persists with the meta).
  uint64_t take_raw_record_id() {
    check_process();
    return meta_.next_raw_record_id++;
  }

  // Throws "database opened in read-only mode" unless writable.
  void require_writable() const;

 private:
  Database() = default;

  // The state before the current call (see the class comment).
  struct Undo {
    MetaFile meta;
    size_t distributions = 0;
    size_t joints = 0;
    size_t keys = 0;
    // Prior states, copied when the call first changes each one.
    std::vector<bool> distribution_saved;
    std::vector<bool> joint_saved;
    std::vector<std::pair<size_t, core::DistributionObject>> distributions_before;
    std::vector<std::pair<size_t, core::JointDistributionObject>> joints_before;
    std::optional<RawLogPosition> log;
  };

  // The lookup of one variable: its positions in creation order with the
  // key id of each, and the first position of each key. Read from the
  // variable's part of the stored index on first use, extended as
  // distributions are added.
  struct VariableLookup {
    bool loaded = false;
    // The stored part (in index_file_) this lookup is read from, if any.
    std::optional<ChunkEntry> part;
    bool changed = false;  // differs from the stored part
    std::vector<uint32_t> positions;
    std::vector<uint32_t> key_ids;
    KeyPositionMap first_by_key;  // key id -> index into positions
    bool repeated_keys = false;  // some key listed twice (only a damaged file)
  };

  static std::unique_ptr<Database> open_impl(const std::filesystem::path& path, const OpenOptions& options,
                                             std::optional<bool> create_raw_log);
  // Reads the committed generation (or the earlier layout).
  void load();
  void load_generation(const CommitRecord& commit);
  void load_chunked(const CommitRecord& commit);
  void load_whole(DistributionFile data);
  void load_earlier_layout();
  // Refuses stored ranges that cannot bin values.
  void validate_schema() const;
  // Refuses counters that do not lie above every stored id, and repeated ids.
  void validate_ids(const DistributionFile& data) const;
  // The same from the chunk tables of a lazily read generation.
  void validate_chunk_ranges() const;
  // Whether the committed generation, of the current layout, holds the
  // database as it is in memory: every chunk clean, no key or lookup
  // changed, the same metadata and raw-log position.
  bool unchanged_since_commit() const;
  // Removes temporary files and data files of other generations.
  void remove_stale_files();
  [[noreturn]] static void throw_other_process();
  [[noreturn]] void corrupt_index(const std::string& why) const;

  // --- reading on demand (lazy_reads.cpp) ---
  void decode_chunk(size_t chunk) const;
  void decode_joint_chunk(size_t chunk) const;
  core::DistributionObject& mutable_at(size_t position);
  core::JointDistributionObject& mutable_joint(size_t position);
  void load_keys() const;
  const VariableLookup& lookup_for(std::string_view variable) const;
  void load_lookup(const std::string& variable, VariableLookup& lookup) const;
  // Checks that the positions `lookup` lists inside decoded chunk `chunk`
  // hold distributions of `variable` with the listed keys.
  void check_lookup_chunk(const std::string& variable, const VariableLookup& lookup, size_t chunk) const;
  void load_all_joints() const;
  void add_to_lookup(const std::string& variable, size_t position, uint32_t key_id);
  // The first position of a key (by its id) in a variable's lookup.
  static std::optional<size_t> position_in(const VariableLookup& lookup, uint32_t key_id);
  // The one copy of a variable's name that its distributions share.
  core::SharedName shared_name(const std::string& variable) const;
  // The categories a new or decoded table of `variable` shares.
  core::CategoryList shared_categories(const std::string& variable, const core::CategoryList& names) const;
  ChunkedImage encode_distributions_image(std::vector<ImageChunk>& scratch) const;
  ChunkedImage encode_index_image(std::vector<ImageChunk>& scratch) const;
  // After a commit: every chunk is the new generation's.
  void adopt_written(const std::shared_ptr<const StoredFile>& distributions,
                     const std::shared_ptr<const StoredFile>& index);

  void touch(size_t position) {
    mutable_at(position);
    if (undo_ && position < undo_->distributions && !undo_->distribution_saved[position]) {
      undo_->distributions_before.emplace_back(position, dists_.item(position));
      undo_->distribution_saved[position] = true;
    }
  }
  void touch_joint(size_t position) {
    mutable_joint(position);
    if (undo_ && position < undo_->joints && !undo_->joint_saved[position]) {
      undo_->joints_before.emplace_back(position, joints_.item(position));
      undo_->joint_saved[position] = true;
    }
  }

  void rebuild_lookups();
  static std::string joint_lookup_key(std::string_view x, std::string_view y, const core::DimensionKey& key);

  std::filesystem::path path_;
  MetaFile meta_;
  std::optional<RawLog> raw_log_;
  std::optional<DatabaseLock> lock_;
  bool writable_ = false;
  FileSystem* files_ = &FileSystem::posix();
  RawLogOptions raw_log_options_;
  uint64_t generation_ = 0;
  uint64_t epoch_ = 0;
  int call_depth_ = 0;
  std::optional<Undo> undo_;
  bool in_memory_ = false;
  std::optional<uint64_t> max_distributions_;
  // What the committed generation holds, when it is of the current layout:
  // its metadata's encoding and the raw-log position it counts.
  std::optional<std::string> committed_meta_;
  std::optional<RawLogPosition> committed_raw_;

  // Distributions and joints, decoded on first use (mutable: reading one
  // decodes its chunk).
  mutable ChunkList<core::DistributionObject> dists_{kDistributionsPerChunk};
  mutable ChunkList<core::JointDistributionObject> joints_{kJointsPerChunk};
  // The stored index of the committed generation (null when it has none of
  // the current layout): the key table and one part per variable.
  std::shared_ptr<const StoredFile> index_file_;
  std::optional<ChunkEntry> keys_part_;
  mutable bool keys_loaded_ = true;
  bool keys_changed_ = false;  // keys added since the stored key table
  mutable KeyTable keys_;
  mutable std::unordered_map<std::string, VariableLookup> lookups_;
  // Categories shared per categorical variable, names per variable.
  mutable std::unordered_map<std::string, core::CategoryList> categories_;
  mutable std::unordered_map<std::string, core::SharedName> names_;

  // Joints are looked up by (variables, key); the lookup needs every joint,
  // so the first lookup decodes them all.
  mutable bool joints_loaded_ = true;
  mutable std::unordered_map<std::string, size_t> joint_position_;
  // Schema positions by name, so that defining or finding one of many
  // thousands of variables costs no scan of the schema.
  std::unordered_map<std::string, size_t> variable_position_;
  std::unordered_map<std::string, size_t> dimension_position_;
  const core::VariableDefinition* variable_named(std::string_view name) const;
};

// Runs one public call all-or-nothing: rolls the database back unless
// commit() was reached.
class CallGuard {
 public:
  explicit CallGuard(Database& db) : db_(db) { db_.begin_call(); }
  ~CallGuard() {
    if (!done_) db_.rollback_call();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  void commit() {
    done_ = true;
    db_.commit_call();
  }

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace murv::storage
