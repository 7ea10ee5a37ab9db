/*
 * Keeps the map from (variable, dimension key) to distribution id under one text key: the
 * variable, a '|', then the canonical form of the dimension key, so that lookups and inserts of
 * the same pair meet on the same string.
 */
#include "engine/storage/dist_index.h"

namespace murv::storage {

std::string DistIndex::text_key(std::string_view variable, const core::DimensionKey& key) {
  std::string out(variable);
  out.push_back('|');
  core::append_canonical_dimension_key(out, key);
  return out;
}

std::optional<uint64_t> DistIndex::get(std::string_view variable, const core::DimensionKey& key) const {
  auto it = by_key.find(text_key(variable, key));
  if (it == by_key.end()) return std::nullopt;
  return it->second;
}

void DistIndex::insert(std::string_view variable, const core::DimensionKey& key, uint64_t id) {
  by_key[text_key(variable, key)] = id;
}

DistIndex rebuild_index(const std::vector<core::DistributionObject>& distributions) {
  DistIndex index;
  index.by_key.reserve(distributions.size());
  for (const auto& d : distributions) index.insert(d.variable, d.dimension_key, d.id);
  return index;
}

}  // namespace murv::storage
