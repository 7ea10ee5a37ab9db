// The compare cache: finished comparisons keyed by the identity and version
// of the two resolved distributions, least recently used evicted first.
// One cache serves one database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/query/planner.h"
#include "engine/query/result_types.h"

namespace murv::query {

// Order matters: A against B and B against A are different keys. An
// aggregate side also carries the digest of all its members' (id, version),
// so new counts in any member (not only the first) miss the cache, and an
// aggregate never equals an exact hit on its first member.
struct CompareCacheKey {
  uint64_t dist_a_id = 0;
  uint64_t dist_a_version = 0;
  uint64_t dist_b_id = 0;
  uint64_t dist_b_version = 0;
  bool a_aggregated = false;
  bool b_aggregated = false;
  uint64_t a_members = 0;  // digest; 0 for an exact hit
  uint64_t b_members = 0;
  bool operator==(const CompareCacheKey&) const = default;
};

CompareCacheKey compare_cache_key(const ResolvedDistribution& a, const ResolvedDistribution& b);

struct CompareCacheKeyHash {
  size_t operator()(const CompareCacheKey& k) const;
};

class QueryCache {
 public:
  static constexpr size_t kCapacity = 10000;

  explicit QueryCache(size_t capacity = kCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  // A copy of the cached result, made the most recently used; none on a miss
  // (also when the lock cannot be taken).
  std::optional<CompareResult> get_compare(const CompareCacheKey& key);
  // Stores (or replaces) the result as the most recently used, evicting the
  // least recently used entry when full. Skipped when the lock cannot be taken.
  void put_compare(const CompareCacheKey& key, const CompareResult& result);

  // Drops every stored result (the hit count stays): for the owner of the
  // database, after a call that changed it.
  void clear();

  size_t size() const;
  // Lookups answered from the cache so far.
  uint64_t hits() const;

 private:
  using Entry = std::pair<CompareCacheKey, CompareResult>;

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<CompareCacheKey, std::list<Entry>::iterator, CompareCacheKeyHash> by_key_;
  uint64_t hits_ = 0;
};

}  // namespace murv::query
