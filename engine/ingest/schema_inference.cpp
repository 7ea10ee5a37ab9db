#include "engine/ingest/schema_inference.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/ingest/number_parse.h"

namespace murv::ingest {
namespace {

constexpr uint32_t kContinuousBins = 20;
constexpr size_t kMaxYearValues = 200;

std::optional<double> numeric_value(Cell cell) {
  if (cell.is_number()) return cell.number_as_double();
  if (cell.kind() == CellKind::Text) return parse_f64(cell.text_value());
  return std::nullopt;
}

// Length of a Unicode White_Space character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a Unicode White_Space character ending at s[end - 1], or 0.
size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool looks_like_date(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.size() < 10) return false;
  auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  auto sep = [&](size_t i) { return t[i] == '-' || t[i] == '/'; };
  return digit(0) && digit(1) && digit(2) && digit(3) && sep(4) && digit(5) && digit(6) && sep(7) && digit(8) &&
         digit(9);
}

core::DimensionDefinition dimension(std::string_view column, std::optional<std::string> granularity) {
  return {std::string(column), std::string(column), std::move(granularity)};
}

// The outcome for a column whose every value is numeric; nothing when the
// range is not finite (the column is then treated as text).
bool infer_numeric(std::string_view column, const std::vector<Cell>& values, const InferConfig& config,
                   core::Schema& out) {
  std::vector<double> numbers;
  numbers.reserve(values.size());
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  for (Cell cell : values) {
    auto v = numeric_value(cell);
    if (!v) return false;
    numbers.push_back(*v);
    if (std::isnan(*v)) continue;
    min = std::min(min, *v);
    max = std::max(max, *v);
  }
  if (!std::isfinite(min) || !std::isfinite(max)) return false;

  bool year_like = min >= 1900.0 && max <= 2100.0;
  std::unordered_set<uint64_t> distinct;
  for (double v : numbers) {
    if (!year_like) break;
    if (std::isnan(v) || std::trunc(v) != v) {
      year_like = false;
      break;
    }
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    distinct.insert(bits);
    if (distinct.size() > kMaxYearValues) year_like = false;
  }
  if (year_like) {
    out.dimensions.push_back(dimension(column, config.date_granularity));
    return true;
  }
  const double pad = (max - min) < DBL_EPSILON ? 1.0 : (max - min) * 0.001;
  out.variables.push_back({std::string(column),
                           core::VariableType{core::VariableType::Continuous{kContinuousBins, core::Range{min, max + pad}}}});
  return true;
}

void infer_text(std::string_view column, const std::vector<Cell>& values, const InferConfig& config,
                core::Schema& out) {
  std::vector<std::string> categories;  // distinct texts in order, kept up to max_categories + 1
  std::unordered_set<std::string> seen;
  bool all_dates = true;
  std::string text;
  for (Cell cell : values) {
    text.clear();
    append_cell_text(text, cell);
    if (all_dates && !looks_like_date(text)) all_dates = false;
    if (categories.size() <= config.max_categories && seen.insert(text).second) categories.push_back(text);
  }
  if (all_dates) {
    out.dimensions.push_back(dimension(column, config.date_granularity));
  } else if (categories.size() <= config.max_categories) {
    out.variables.push_back({std::string(column),
                             core::VariableType{core::VariableType::Categorical{std::move(categories), true}}});
  } else {
    out.dimensions.push_back(dimension(column, std::nullopt));
  }
}

}  // namespace

core::Schema infer_schema(const RowSet& rows, const InferConfig& config) {
  core::Schema out;
  const size_t n = std::min(rows.size(), config.sample_size);
  std::vector<ColumnId> order;
  std::vector<char> seen(rows.column_count(), 0);
  std::vector<std::vector<Cell>> values(rows.column_count());
  for (size_t r = 0; r < n; ++r) {
    for (auto [column, cell] : rows.row(r)) {
      if (!seen[column]) {
        seen[column] = 1;
        order.push_back(column);
      }
      if (!cell.is_null()) values[column].push_back(cell);
    }
  }
  for (ColumnId column : order) {
    std::string_view name = rows.column_name(column);
    if (std::find(config.date_columns.begin(), config.date_columns.end(), name) != config.date_columns.end()) {
      out.dimensions.push_back(dimension(name, config.date_granularity));
      continue;
    }
    const auto& vals = values[column];
    if (vals.empty()) continue;
    if (!infer_numeric(name, vals, config, out)) infer_text(name, vals, config, out);
  }
  return out;
}

IngestMapping identity_mapping(const core::Schema& schema) {
  IngestMapping mapping;
  for (const auto& v : schema.variables) mapping.variable_columns[v.name] = v.name;
  for (const auto& d : schema.dimensions) mapping.dimension_columns[d.source_column] = d.name;
  return mapping;
}

}  // namespace murv::ingest
