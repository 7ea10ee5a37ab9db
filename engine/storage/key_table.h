// The distinct dimension keys of a database's distributions, each stored
// once and shared by every distribution of its slice, numbered in order of
// first use. Ids are what the stored index refers to; a rollback removes
// the newest keys again, so every key belongs to some distribution.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/dimension_key.h"

namespace murv::storage {

class KeyTable {
 public:
  size_t size() const { return keys_.size(); }
  const core::SharedKey& at(uint32_t id) const { return keys_.at(id); }
  std::optional<uint32_t> find(const core::DimensionKey& key) const;
  // The id of `key`, appending it when new (its shared copy is kept).
  uint32_t intern(const core::SharedKey& key);
  void reserve(size_t n) {
    keys_.reserve(n);
    rehash(n);
  }
  // Keeps the first `n` keys.
  void truncate(size_t n);

  // Ids, ascending, of the keys holding every filter pair (`filters` not
  // empty). The lists per (dimension, value) are built on first use and
  // kept current.
  std::vector<uint32_t> matching(const std::map<std::string, std::string>& filters) const;
  bool value_occurs(std::string_view dimension, std::string_view value) const;
  // Distinct values of a dimension, ascending byte order.
  std::vector<std::string> values(std::string_view dimension) const;

 private:
  static uint64_t hash(const core::DimensionKey& key);
  // Rebuilds the slots for at least `n` keys.
  void rehash(size_t n);
  void place(uint64_t slot);
  void post(uint32_t id) const;
  void post_all() const;

  std::vector<core::SharedKey> keys_;
  // Open addressing, one 8-byte slot per key at a load of at most 3/4:
  // (32 bits of the key's hash) << 32 | (id + 1); 0 is empty.
  std::vector<uint64_t> slots_;
  // (dimension, value) -> ids of the keys holding it, for keys [0, posted_).
  mutable std::unordered_map<std::string, std::vector<uint32_t>> postings_;
  mutable size_t posted_ = 0;
  mutable bool posting_ = false;
};

}  // namespace murv::storage
