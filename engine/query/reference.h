// Textual references to slices of the data: segments name:value joined by
// "/", e.g. variable:price/region:EU/channel:web.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace murv::query {

struct QueryReference {
  // Set by a segment whose key is exactly "variable".
  std::optional<std::string> variable;
  // Dimension name -> required value. Ordered, so that messages built from
  // it are the same in every run.
  std::map<std::string, std::string> dimensions;
};

// Splits at every "/" (empty segments included) and each segment at its
// first ":". Keys and values are kept verbatim; a later segment for a key
// replaces an earlier one. Throws EngineError "reference cannot be empty"
// when the text is only Unicode white space, and "invalid reference segment
// '{}'" for a segment without ":".
QueryReference parse_reference(std::string_view text);

// {"k": "v", ...} in ascending key order, "{}" when empty. Quotes,
// backslashes and control characters inside keys and values are escaped
// (\" \\ \n \r \t \0, others as \u{hex}).
std::string debug_map(const std::map<std::string, std::string>& map);

}  // namespace murv::query
