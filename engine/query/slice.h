// A slice of the data: dimension name -> required value. Statements hand
// slices to the query layer already split, so values may hold any text
// ("/", ":" and spaces included).
#pragma once

#include <map>
#include <string>

namespace murv::query {

// Ordered by name, so it doubles as a dimension key and messages built
// from it are the same in every run.
using Slice = std::map<std::string, std::string>;

// {"k": "v", ...} in ascending key order, "{}" when empty; keys and values
// quoted as in every message.
std::string debug_map(const Slice& slice);

}  // namespace murv::query
