// The in-memory form of one database directory. Everything is loaded at open
// and written back whole at flush; between the two, all reads and updates
// work on memory. Not thread-safe: one thread uses a Database at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/dimension_key.h"
#include "engine/core/distribution.h"
#include "engine/core/error.h"
#include "engine/core/schema.h"
#include "engine/storage/dist_index.h"
#include "engine/storage/file_format.h"
#include "engine/storage/lock.h"
#include "engine/storage/raw_log.h"
#include "engine/storage/snapshot_store.h"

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

class Database {
 public:
  static constexpr const char* kMetaFile = "meta.edb";
  static constexpr const char* kDistributionsFile = "distributions.edb";
  static constexpr const char* kIndexFile = "dist_index.edb";
  static constexpr const char* kSnapshotsFile = "snapshots.edb";
  static constexpr const char* kLockFile = "lock.edb";
  static constexpr const char* kRawDir = "raw";

  // Makes the directory and any missing data file, then opens read-write.
  static std::unique_ptr<Database> create_with_options(const std::filesystem::path& path,
                                                       bool raw_log_enabled);
  static std::unique_ptr<Database> open(const std::filesystem::path& path, bool read_write);
  // A writable database that lives only in memory: no directory, no lock,
  // no raw log, and flush() writes nothing. Its schema starts as `schema`
  // (validated like definitions made one by one). Used to count rows
  // against a fixed schema without anything on disk.
  static std::unique_ptr<Database> create_in_memory(const core::Schema& schema);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Releases the lock; does not flush.
  ~Database() = default;

  // Rewrites the four data files (each atomically); nothing when read-only.
  void flush();
  DatabaseStats stats() const;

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
  size_t ensure_distribution_position(std::string_view variable, const core::DimensionKey& key);
  void increment_at(size_t position, const CountDelta& delta);
  void increment_at(size_t position, CountDelta::Kind kind, std::span<const uint64_t> counts, uint64_t unknown);
  void finalize_positions(const std::vector<size_t>& positions);
  // Finalises one distribution with the time `now`; `entropy`, when given,
  // was computed by the caller from the current counts.
  void finalize_at(size_t position, uint64_t now, std::optional<double> entropy = std::nullopt);

  // --- joints ---
  void ensure_joint_distribution(std::string_view a, std::string_view b, const core::DimensionKey& key);
  const core::JointDistributionObject* get_joint_distribution(std::string_view a, std::string_view b,
                                                              const core::DimensionKey& key) const;
  core::JointDistributionObject* get_joint_distribution_mut(std::string_view a, std::string_view b,
                                                            const core::DimensionKey& key);
  // Position-based forms for the ingestion hot path.
  size_t ensure_joint_position(std::string_view a, std::string_view b, const core::DimensionKey& key);
  core::JointDistributionObject& joint_at(size_t position) { return data_.joints.at(position); }

  // --- lookups ---
  // First distribution of `variable` in creation order whose key holds every
  // filter pair (it may hold more dimensions).
  const core::DistributionObject* find_distribution_by_reference(
      std::string_view variable, const std::map<std::string, std::string>& filters) const;
  // Distinct values of a dimension over all single-variable distributions,
  // ascending byte order.
  std::vector<std::string> dimension_values(std::string_view dimension) const;
  // First distribution with this id in creation order, or nullptr.
  const core::DistributionObject* distribution_by_id(uint64_t id) const;
  // Positions (in creation order) of the distributions of a variable.
  const std::vector<size_t>& positions_of_variable(std::string_view variable) const;

  // --- state ---
  const std::filesystem::path& path() const { return path_; }
  bool writable() const { return writable_; }
  bool in_memory() const { return in_memory_; }
  const MetaFile& meta() const { return meta_; }
  const core::Schema& schema() const { return meta_.schema; }
  const DistributionFile& data() const { return data_; }
  const std::vector<core::DistributionObject>& distributions() const { return data_.distributions; }
  const std::vector<core::JointDistributionObject>& joints() const { return data_.joints; }
  const DistIndex& index() const { return index_; }
  const SnapshotStore& snapshots() const { return snapshots_; }
  RawLog* raw_log() { return raw_log_ ? &*raw_log_ : nullptr; }
  bool raw_log_enabled() const { return meta_.raw_log_enabled; }
  // Hands out the next raw record id (the counter persists with the meta).
  uint64_t take_raw_record_id() { return meta_.next_raw_record_id++; }

  // Throws "database opened in read-only mode" unless writable.
  void require_writable() const;

 private:
  Database() = default;

  void rebuild_lookups();
  static std::string joint_lookup_key(std::string_view x, std::string_view y, const core::DimensionKey& key);

  std::filesystem::path path_;
  MetaFile meta_;
  DistributionFile data_;
  std::optional<RawLog> raw_log_;
  DistIndex index_;
  SnapshotStore snapshots_;
  std::optional<DatabaseLock> lock_;
  bool writable_ = false;
  bool in_memory_ = false;

  // Derived lookups, kept beside the lists so that lookups by id, by
  // variable and of joints cost no scan; each keeps the first in
  // creation order.
  std::unordered_map<uint64_t, size_t> position_by_id_;
  std::unordered_map<std::string, std::vector<size_t>> positions_by_variable_;
  std::unordered_map<std::string, size_t> joint_position_;
};

}  // namespace murv::storage
