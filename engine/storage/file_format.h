// The data files of a database directory: each is "MURV", a u32 little-endian
// format version (3) and one zstd stream (level 3) holding the record's
// binary encoding. Files without the header are read as JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/core/distribution.h"
#include "engine/core/schema.h"
#include "engine/storage/dist_index.h"
#include "engine/storage/snapshot_store.h"

namespace murv::storage {

inline constexpr uint32_t kFormatVersion = 3;

struct MetaFile {
  core::Schema schema;
  uint64_t next_distribution_id = 1;
  uint64_t next_joint_id = 1;
  uint64_t next_raw_record_id = 1;
  uint32_t format_version = kFormatVersion;
  bool raw_log_enabled = true;
  uint64_t high_water_mark = 0;
  bool operator==(const MetaFile&) const = default;
};

struct DistributionFile {
  std::vector<core::DistributionObject> distributions;  // creation order
  std::vector<core::JointDistributionObject> joints;    // creation order
  bool operator==(const DistributionFile&) const = default;
};

// Writes one record. The image goes to a temporary file in the same
// directory, is fsynced and renamed over `path`, so a crash never leaves a
// torn file: readers see the old or the new image.
template <class Record>
void write_file(const std::filesystem::path& path, const Record& record);

// write_file only when nothing exists at `path`.
template <class Record>
void ensure_file(const std::filesystem::path& path, const Record& default_record);
void ensure_snapshot_file(const std::filesystem::path& path);

template <class Record>
Record read_file(const std::filesystem::path& path);
// Like read_file, decoding straight from a read-only memory map.
template <class Record>
Record read_file_mmap(const std::filesystem::path& path);
// Decodes a whole file image; `path` is used only in messages.
template <class Record>
Record deserialize_bytes(std::string_view bytes, const std::filesystem::path& path);

// The four record types above are the only instantiations:
// MetaFile, DistributionFile, DistIndex, SnapshotStore.

}  // namespace murv::storage
