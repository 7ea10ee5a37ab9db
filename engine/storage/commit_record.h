// CURRENT, the commit record of a database directory: which generation of
// data files is the database, how much of the raw log belongs to it, and
// the header checksum of each of the generation's files (layout in
// file_format.h). It is replaced by one rename, the commit point of a flush.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/storage/file_system.h"

namespace murv::storage {

inline constexpr const char* kCurrentFile = "CURRENT";

// The data files of a generation, in the order of CommitRecord::checksums.
// Version 5 commits the first three; version 4 also bound "snapshots".
inline constexpr std::array<const char*, 4> kGenerationBases = {"meta", "distributions", "dist_index", "snapshots"};

// How many files a commit record of `version` binds.
inline constexpr size_t committed_files(uint32_t version) { return version == 4 ? 4 : 3; }

struct CommitRecord {
  uint32_t version = 5;  // of the record and of the files it binds
  uint64_t generation = 0;
  uint64_t raw_segment = 0;  // 0 when the database keeps no raw log
  uint64_t raw_bytes = 0;    // committed length of that segment
  std::array<uint64_t, 4> checksums{};  // the unused last one stays 0 in version 5
  bool operator==(const CommitRecord&) const = default;
};

std::string encode_commit(const CommitRecord& record);
// None when `dir` has no CURRENT; Corruption when it is damaged, Io when it
// cannot be read.
std::optional<CommitRecord> read_commit(const std::filesystem::path& dir);

// "meta-000007.edb".
std::string generation_file_name(std::string_view base, uint64_t generation);
// The generation of a data file name of that form, or none.
std::optional<uint64_t> generation_of_file_name(std::string_view name);

}  // namespace murv::storage
