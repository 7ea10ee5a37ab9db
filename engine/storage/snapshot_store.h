// Past copies of distributions, kept and saved with the database. Nothing in
// the system adds entries yet; entries read from a file survive every flush.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/distribution.h"

namespace murv::storage {

struct SnapshotEntry {
  uint64_t version = 0;
  uint64_t timestamp = 0;
  core::DistributionObject distribution;
  bool operator==(const SnapshotEntry&) const = default;
};

struct SnapshotStore {
  std::unordered_map<std::string, std::vector<SnapshotEntry>> entries;
  bool operator==(const SnapshotStore&) const = default;
};

}  // namespace murv::storage
