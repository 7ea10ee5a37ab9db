#include "engine/ingest/schema_inference.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/core/range_check.h"
#include "engine/ingest/date_bucket.h"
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

// The widest range whose width, and each bin's, stays finite. Ranges of
// data spanning more than this are replaced by one of this width centred on
// the data; values beyond it count in the end bins.
constexpr double kHalfWidestRange = DBL_MAX * 0.45;

core::Range widest_finite_range(double min, double max) {
  const double mid = std::clamp(min / 2 + max / 2, -DBL_MAX / 2, DBL_MAX / 2);
  return {mid - kHalfWidestRange, mid + kHalfWidestRange};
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
    // NaN (a NaN text with an empty null list) is missing all the same; an
    // infinity counts in an end bin but takes no part in the range.
    if (!std::isfinite(*v)) continue;
    numbers.push_back(*v);
    min = std::min(min, *v);
    max = std::max(max, *v);
  }
  if (!std::isfinite(min) || !std::isfinite(max)) return false;

  bool year_like = min >= 1900.0 && max <= 2100.0;
  std::unordered_set<uint64_t> distinct;
  for (double v : numbers) {
    if (!year_like) break;
    if (std::trunc(v) != v) {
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
  out.variables.push_back({std::string(column),
                           core::VariableType{core::VariableType::Continuous{kContinuousBins, pad_range(min, max)}}});
  return true;
}

void infer_text(std::string_view column, const std::vector<Cell>& values, const InferConfig& config,
                core::Schema& out) {
  std::vector<std::string> categories;  // distinct texts in order, kept up to max_categories + 1
  std::unordered_set<std::string> seen;
  bool all_dates = true;
  bool too_long = false;  // a huge text is no category (ingestion then refuses it as a dimension value)
  std::string text;
  for (Cell cell : values) {
    if (cell.kind() == CellKind::Text && cell.text_value().size() > kMaxDimensionValueBytes) {
      // Measured, never copied.
      too_long = true;
      all_dates = false;
      continue;
    }
    text.clear();
    append_cell_text(text, cell);
    if (all_dates && !is_date_text(text)) all_dates = false;
    if (categories.size() <= config.max_categories && seen.insert(text).second) categories.push_back(text);
  }
  if (all_dates) {
    out.dimensions.push_back(dimension(column, config.date_granularity));
  } else if (categories.size() <= config.max_categories && !too_long) {
    out.variables.push_back({std::string(column),
                             core::VariableType{core::VariableType::Categorical{std::move(categories), true}}});
  } else {
    out.dimensions.push_back(dimension(column, std::nullopt));
  }
}

}  // namespace

core::Schema infer_column(std::string_view column, const std::vector<Cell>& values, const InferConfig& config) {
  core::Schema out;
  if (values.empty()) return out;
  if (!infer_numeric(column, values, config, out)) infer_text(column, values, config, out);
  return out;
}

std::vector<Cell> sample_column(const RowSet& rows, std::string_view column, const InferConfig& config) {
  std::vector<Cell> out;
  auto id = rows.find_column(column);
  if (!id) return out;
  const size_t n = std::min(rows.size(), config.sample_size);
  for (size_t r = 0; r < n; ++r) {
    Cell cell = rows.row(r).get(*id);
    if (!cell.is_absent() && !config.nulls.is_null(cell)) out.push_back(cell);
  }
  return out;
}

std::vector<double> sample_numbers(const std::vector<Cell>& values) {
  std::vector<double> out;
  for (Cell cell : values) {
    auto v = numeric_value(cell);
    if (v && !std::isnan(*v)) out.push_back(*v);
  }
  return out;
}

std::optional<core::Range> padded_range(const std::vector<double>& numbers) {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  for (double v : numbers) {
    if (!std::isfinite(v)) continue;
    min = std::min(min, v);
    max = std::max(max, v);
  }
  if (!(min <= max)) return std::nullopt;
  return pad_range(min, max);
}

core::Range pad_range(double min, double max) {
  const double width = max - min;
  double hi = max + (width < DBL_EPSILON ? 1.0 : width * 0.001);
  // At large magnitudes a pad of 1 is lost to rounding.
  if (!(hi > min)) hi = max + std::abs(max) * 0.001;
  const core::Range padded{min, hi};
  if (core::usable_range(padded, kContinuousBins)) return padded;
  return widest_finite_range(min, max);
}

std::optional<core::Range> quantile_range(std::vector<double> numbers) {
  numbers.erase(std::remove_if(numbers.begin(), numbers.end(), [](double v) { return !std::isfinite(v); }),
                numbers.end());
  if (numbers.empty()) return std::nullopt;
  std::sort(numbers.begin(), numbers.end());
  // Nearest rank: the smallest value with at least q of the values at or
  // below it, so that one extreme value among a thousand stays outside.
  auto quantile = [&](double q) {
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(numbers.size())));
    return numbers[std::min(numbers.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  const double lo = quantile(0.001), hi = quantile(0.999);
  if (hi - lo < DBL_EPSILON) return pad_range(lo, lo);
  const core::Range range{lo, hi};
  if (core::usable_range(range, kContinuousBins)) return range;
  return widest_finite_range(lo, hi);
}

std::vector<std::string> sample_categories(const std::vector<Cell>& values) {
  std::vector<std::string> categories;
  std::unordered_set<std::string> seen;
  std::string text;
  for (Cell cell : values) {
    text.clear();
    append_cell_text(text, cell);
    if (seen.insert(text).second) categories.push_back(text);
  }
  return categories;
}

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
      if (!config.nulls.is_null(cell)) values[column].push_back(cell);
    }
  }
  // Sets, so that wide inputs against a wide schema cost no scan per column.
  const std::unordered_set<std::string_view> skip(config.skip_columns.begin(), config.skip_columns.end());
  const std::unordered_set<std::string_view> dates(config.date_columns.begin(), config.date_columns.end());
  for (ColumnId column : order) {
    std::string_view name = rows.column_name(column);
    if (skip.count(name) != 0) continue;
    if (dates.count(name) != 0) {
      out.dimensions.push_back(dimension(name, config.date_granularity));
      continue;
    }
    core::Schema one = infer_column(name, values[column], config);
    for (auto& v : one.variables) out.variables.push_back(std::move(v));
    for (auto& d : one.dimensions) out.dimensions.push_back(std::move(d));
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
