// A map from key id to a 32-bit index, for the per-variable lookups: one
// 8-byte slot per entry at a load of at most 3/4 (linear probing), where a
// node-based hash map costs about 40 bytes per entry. The first insertion
// of a key wins. Removal rebuilds (only a rollback removes).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace murv::storage {

class KeyPositionMap {
 public:
  size_t size() const { return size_; }

  std::optional<uint32_t> find(uint32_t key) const {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return std::nullopt;
      if (static_cast<uint32_t>(s >> 32) == key + 1) return static_cast<uint32_t>(s);
    }
  }

  // False (and nothing changes) when the key is present already.
  bool insert(uint32_t key, uint32_t index) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) {
        slots_[i] = (static_cast<uint64_t>(key) + 1) << 32 | index;
        ++size_;
        return true;
      }
      if (static_cast<uint32_t>(s >> 32) == key + 1) return false;
    }
  }

  void clear() {
    slots_.clear();
    size_ = 0;
  }

 private:
  // Key ids stop short of 2^32 - 1, so key + 1 never wraps to the empty 0.
  static size_t hash(uint32_t key) { return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> 29); }

  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    size_ = 0;
    for (uint64_t s : old) {
      if (s != 0) insert(static_cast<uint32_t>(s >> 32) - 1, static_cast<uint32_t>(s));
    }
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace murv::storage
