// Dimension keys: which slice of the data a distribution counts.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/shared_value.h"

namespace murv::core {

// Dimension name -> value, ordered by name byte-wise (std::string compares
// as unsigned bytes). The empty key is the slice of all rows.
using DimensionKey = std::map<std::string, std::string>;

// An immutable dimension key that many records share: the distributions of
// one slice (one per variable) hold one copy of the key between them. Reads
// like the map it holds; copying it copies a pointer. The empty key needs
// no allocation.
class SharedKey {
 public:
  using value_type = DimensionKey::value_type;
  using const_iterator = DimensionKey::const_iterator;
  using iterator = DimensionKey::const_iterator;

  SharedKey() = default;
  SharedKey(DimensionKey key)  // NOLINT: implicit, a key is a key
      : key_(key.empty() ? SharedValue<DimensionKey>() : SharedValue<DimensionKey>(std::move(key))) {}
  SharedKey(std::initializer_list<value_type> pairs) : SharedKey(DimensionKey(pairs)) {}

  const DimensionKey& get() const { return key_ ? *key_.get() : empty_key(); }
  operator const DimensionKey&() const { return get(); }  // NOLINT: read as the map

  template <class K>
  const_iterator find(const K& name) const {
    return get().find(name);
  }
  template <class K>
  size_t count(const K& name) const {
    return get().count(name);
  }
  template <class K>
  const std::string& at(const K& name) const {
    return get().at(name);
  }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  size_t size() const { return key_ ? key_.get()->size() : 0; }
  bool empty() const { return !key_; }
  // Whether both hold the same stored copy (then they are equal).
  bool shares(const SharedKey& other) const { return key_ == other.key_; }

  friend bool operator==(const SharedKey& a, const SharedKey& b) { return a.key_ == b.key_ || a.get() == b.get(); }
  friend bool operator==(const SharedKey& a, const DimensionKey& b) { return a.get() == b; }
  friend auto operator<=>(const SharedKey& a, const SharedKey& b) { return a.get() <=> b.get(); }
  friend auto operator<=>(const SharedKey& a, const DimensionKey& b) { return a.get() <=> b; }

 private:
  static const DimensionKey& empty_key() {
    static const DimensionKey kEmpty;
    return kEmpty;
  }
  SharedValue<DimensionKey> key_;
};

// Stable sort by name, then the last value given for a name wins.
DimensionKey dimension_key_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// "name:value" per entry joined by "/"; nothing is escaped. Empty key -> "".
std::string canonical_dimension_key(const DimensionKey& key);
void append_canonical_dimension_key(std::string& out, const DimensionKey& key);

}  // namespace murv::core
