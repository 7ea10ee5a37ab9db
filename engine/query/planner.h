// Turns a variable plus dimension constraints into one distribution: the
// stored one whose key matches exactly, or a sum over every stored
// distribution of the variable that satisfies the constraints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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
// The members come from the database's own lookups (no scan of the
// variable's distributions).
ResolvedDistribution resolve_distribution(const storage::Database& db, std::string_view variable,
                                          const std::map<std::string, std::string>& dims);

}  // namespace murv::query
