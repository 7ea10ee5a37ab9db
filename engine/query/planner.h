// Turns a variable plus dimension constraints into one distribution: the
// stored one whose key matches exactly, or a sum over every stored
// distribution of the variable that satisfies the constraints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/distribution.h"
#include "engine/query/slice.h"
#include "engine/storage/database.h"

namespace murv::query {

struct ResolvedDistribution {
  // An owned copy; for an aggregate it carries the identity (id, version,
  // dimension_key, ...) of the first member in storage order.
  core::DistributionObject dist;
  // True when `dist` was summed on the fly (even from a single member).
  bool aggregated = false;
  // Aggregates only: how many stored distributions were summed, and a digest
  // of every member's (id, version) in storage order. A change to any member
  // changes the digest, which the first member's identity alone would miss.
  uint64_t member_count = 0;
  uint64_t members_digest = 0;
};

// For one database: per (variable, dimension name, value), the positions of
// the distributions whose key holds that entry, ascending. Distributions
// are only ever appended and their keys never change, so the lists are
// extended with the new positions when the database has grown, and rebuilt
// when it is used with another database. Thread-safe.
class ResolutionIndex {
 public:
  // Positions, in storage order, of the distributions of `variable` whose
  // key holds every pair of `dims` (`dims` must not be empty).
  std::vector<size_t> matching(const storage::Database& db, std::string_view variable,
                               const std::map<std::string, std::string>& dims);

 private:
  void sync(const storage::Database& db);

  std::mutex mu_;
  const storage::Database* db_ = nullptr;
  std::filesystem::path path_;
  size_t indexed_ = 0;      // positions [0, indexed_) are listed
  uint64_t last_id_ = 0;    // id at indexed_ - 1, to notice another database
  std::unordered_map<std::string, std::vector<size_t>> postings_;
};

// Adds the counts of `from` into `into` when both are the same
// representation (position by position over the shorter length, wrapping);
// false, with nothing added, otherwise.
bool add_repr(core::DistributionRepr& into, const core::DistributionRepr& from);

// Exact match through the distribution index, otherwise the aggregate over
// the variable's distributions (storage order) whose key holds every
// constraint. Members of another representation than the first are skipped;
// counts are added position by position over the shorter length (wrapping);
// sample_count becomes the summed total and entropy is recomputed. Throws
// EngineError "distribution not found for variable '{}' and dimensions {}".
// With an index, the members are found through it instead of a scan over
// all of the variable's distributions; the result is the same.
ResolvedDistribution resolve_distribution(const storage::Database& db, std::string_view variable,
                                          const std::map<std::string, std::string>& dims,
                                          ResolutionIndex* index = nullptr);

}  // namespace murv::query
