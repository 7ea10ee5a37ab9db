/*
 * Builds compare cache keys from two resolved distributions, hashes them, and stores results in
 * least recently used order. The store keeps a list ordered by use and a map from each key to its
 * list node. A hit moves that node to the front, and a store either replaces an existing entry or
 * adds a new front entry, dropping the back one when full. Every operation holds mu_.
 */
#include "engine/query/cache.h"

#include <system_error>

namespace murv::query {

CompareCacheKey compare_cache_key(const ResolvedDistribution& a, const ResolvedDistribution& b) {
  CompareCacheKey k;
  k.dist_a_id = a.dist.id;
  k.dist_a_version = a.dist.version;
  k.dist_b_id = b.dist.id;
  k.dist_b_version = b.dist.version;
  k.a_aggregated = a.aggregated;
  k.b_aggregated = b.aggregated;
  // The members digest is used only for aggregated sides, so two exact keys compare equal
  // regardless of what the resolution left in members_digest.
  k.a_members = a.aggregated ? a.members_digest : 0;
  k.b_members = b.aggregated ? b.members_digest : 0;
  return k;
}

// Mixes every field in a fixed order. The two flags are packed into one value as bits 1 and 2, so
// (true, false) and (false, true) hash differently.
size_t CompareCacheKeyHash::operator()(const CompareCacheKey& k) const {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(k.dist_a_id);
  mix(k.dist_a_version);
  mix(k.dist_b_id);
  mix(k.dist_b_version);
  mix((k.a_aggregated ? 1u : 0u) | (k.b_aggregated ? 2u : 0u));
  mix(k.a_members);
  mix(k.b_members);
  return static_cast<size_t>(h);
}

std::optional<CompareResult> QueryCache::get_compare(const CompareCacheKey& key) {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  // splice moves the node to the front without invalidating the iterator stored in by_key_.
  entries_.splice(entries_.begin(), entries_, it->second);
  ++hits_;
  return it->second->second;
}

void QueryCache::put_compare(const CompareCacheKey& key, const CompareResult& result) {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return;
  }
  // An existing key is overwritten in place and moved to the front. The size does not change, so
  // nothing is evicted.
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    it->second->second = result;
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  // capacity_ is at least 1, so a back entry exists here. Its map entry is erased first, while the
  // key can still be read from the node.
  if (entries_.size() >= capacity_) {
    by_key_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(key, result);
  by_key_.emplace(key, entries_.begin());
}

// hits_ is deliberately left unchanged.
void QueryCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  by_key_.clear();
  entries_.clear();
}

size_t QueryCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

uint64_t QueryCache::hits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_;
}

}  // namespace murv::query
