// The table every statement answers with, and its three renderings: an
// aligned text table for display, CSV and JSON (the latter two are also what
// EXPORT returns). All cells are already formatted text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murv::sql {

struct QueryResult {
  std::vector<std::string> header;
  // A row may have fewer or more cells than `header` has names; each
  // rendering says what it does then.
  std::vector<std::vector<std::string>> rows;

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

// Aligned text: column widths in UTF-8 bytes, cells padded with spaces to that
// many characters, columns joined by two spaces, a "─" rule under the names,
// every line ending with a line feed. An empty header renders as "".
std::string render_text(const QueryResult& result);

// Header line and one line per row, cells through csv_escape joined by ",".
std::string to_csv(const QueryResult& result);

// Quotes a text holding a comma, a double quote or a line feed, doubling its
// double quotes; anything else is returned unchanged.
std::string csv_escape(std::string_view text);

// "[\n", one object per row on its own line with every value a string, "]".
// Always valid JSON: names and cells are escaped by the engine's one JSON
// string writer (control characters included).
std::string to_json(const QueryResult& result);

}  // namespace murv::sql
