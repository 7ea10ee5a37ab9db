#include "engine/core/dimension_key.h"

namespace murv::core {

DimensionKey dimension_key_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Assigning in input order makes the last value win, which is what a
  // stable sort by name followed by "keep the last" gives.
  DimensionKey key;
  for (const auto& [name, value] : pairs) key[name] = value;
  return key;
}

std::string canonical_dimension_key(const DimensionKey& key) {
  std::string out;
  append_canonical_dimension_key(out, key);
  return out;
}

void append_canonical_dimension_key(std::string& out, const DimensionKey& key) {
  bool first = true;
  for (const auto& [name, value] : key) {
    if (!first) out.push_back('/');
    first = false;
    out += name;
    out.push_back(':');
    out += value;
  }
}

}  // namespace murv::core
