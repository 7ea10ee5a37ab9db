// Upper-casing of short names (metric names in result headers).
#pragma once

#include <string>
#include <string_view>

namespace murv::sql {

// Upper case of ASCII, Latin-1, basic Greek and basic Cyrillic letters
// (with the one-to-many "ß" -> "SS"); every other character, and bytes that
// are not well-formed UTF-8, are copied unchanged.
std::string to_upper(std::string_view text);

// Whether the two texts are equal ignoring ASCII case.
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace murv::sql
