// Lookup from (variable, dimension key) to the id of the distribution that
// counts them. Derived data: it can always be rebuilt from the distributions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/dimension_key.h"
#include "engine/core/distribution.h"

namespace murv::storage {

struct DistIndex {
  // "{variable}|{canonical dimension key}" -> id.
  std::unordered_map<std::string, uint64_t> by_key;

  static std::string text_key(std::string_view variable, const core::DimensionKey& key);

  std::optional<uint64_t> get(std::string_view variable, const core::DimensionKey& key) const;
  // Replaces any id stored before under the same text key.
  void insert(std::string_view variable, const core::DimensionKey& key, uint64_t id);

  bool operator==(const DistIndex&) const = default;
};

// Every distribution inserted in list order (a later duplicate wins).
DistIndex rebuild_index(const std::vector<core::DistributionObject>& distributions);

}  // namespace murv::storage
