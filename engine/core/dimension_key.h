// Dimension keys: which slice of the data a distribution counts.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace murv::core {

// Dimension name -> value, ordered by name byte-wise (std::string compares
// as unsigned bytes). The empty key is the slice of all rows.
using DimensionKey = std::map<std::string, std::string>;

// Stable sort by name, then the last value given for a name wins.
DimensionKey dimension_key_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// "name:value" per entry joined by "/"; nothing is escaped. Empty key -> "".
std::string canonical_dimension_key(const DimensionKey& key);
void append_canonical_dimension_key(std::string& out, const DimensionKey& key);

}  // namespace murv::core
