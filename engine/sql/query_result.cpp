/*
 * Renders a QueryResult three ways: as aligned text with a rule under the header, as CSV, and as a
 * JSON array of objects keyed by header names. The text form first computes one width per header
 * column, then pads each cell of that column to it; CSV and JSON write every cell of every row
 * without using widths.
 */
#include "engine/sql/query_result.h"

#include <algorithm>
#include <cstddef>

#include "engine/core/json_text.h"
#include "engine/core/utf8.h"

namespace murv::sql {

namespace {

// Widths above this are not used for padding: such a column's cells are
// written in full without padding.
constexpr std::size_t kMaxPadWidth = 65535;

void append_padded(std::string& out, std::string_view cell, std::size_t width) {
  out += cell;
  if (width > kMaxPadWidth) return;
  // Padding counts UTF-8 characters through count_chars, not bytes.
  const std::size_t chars = core::count_chars(cell);
  if (chars < width) out.append(width - chars, ' ');
}

// Pads the first min(cells, widths) cells; extra cells are dropped.
void append_line(std::string& out, const std::vector<std::string>& cells,
                 const std::vector<std::size_t>& widths) {
  // Cells beyond the header's column count are left out; a short row simply ends early.
  const std::size_t n = std::min(cells.size(), widths.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0) out += "  ";
    append_padded(out, cells[j], widths[j]);
  }
  out.push_back('\n');
}

void append_csv_line(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t j = 0; j < cells.size(); ++j) {
    if (j > 0) out.push_back(',');
    out += csv_escape(cells[j]);
  }
  out.push_back('\n');
}

}  // namespace

std::string render_text(const QueryResult& result) {
  std::string out;
  if (result.header.empty()) return out;
  std::vector<std::size_t> widths;
  widths.reserve(result.header.size());
  // Widths start at the header lengths and grow with each row's cells, measured in bytes.
  for (const std::string& name : result.header) widths.push_back(name.size());
  for (const auto& row : result.rows) {
    const std::size_t n = std::min(row.size(), widths.size());
    for (std::size_t j = 0; j < n; ++j) widths[j] = std::max(widths[j], row[j].size());
  }

  append_line(out, result.header, widths);
  for (std::size_t j = 0; j < widths.size(); ++j) {
    if (j > 0) out += "  ";
    // The rule has one box-drawing character per width unit, with the same two-space gaps as the
    // cells.
    for (std::size_t k = 0; k < widths[j]; ++k) out += "\u2500";
  }
  out.push_back('\n');
  for (const auto& row : result.rows) append_line(out, row, widths);
  return out;
}

std::string csv_escape(std::string_view text) {
  // Text is quoted only when it holds a comma, quote or newline, and inner quotes are doubled: a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string to_csv(const QueryResult& result) {
  std::string out;
  append_csv_line(out, result.header);
  for (const auto& row : result.rows) append_csv_line(out, row);
  return out;
}

std::string to_json(const QueryResult& result) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    const auto& row = result.rows[i];
    out += "  {";
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j > 0) out += ", ";
      // A cell past the header's last column gets an empty key.
      const std::string_view key =
          j < result.header.size() ? std::string_view(result.header[j]) : std::string_view();
      core::append_json_string(out, key);
      out += ": ";
      core::append_json_string(out, row[j]);
    }
    out += "}";
    // Commas go between objects only; no rows gives an empty array on two lines.
    if (i + 1 < result.rows.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += "]";
  return out;
}

}  // namespace murv::sql
