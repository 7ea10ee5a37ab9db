// Proposing a schema from the leading rows of an input.
//
// Each column met in the sample becomes, in the order first met (the first
// row's columns by name, then columns first seen in later rows), unless it
// is one of the skip columns (already decided by the caller). Missing values
// (see null_values.h) are left out of every rule below.
//   - a date dimension when named in date_columns;
//   - nothing when it holds no non-null value;
//   - a date dimension when all values are numbers (or numeric texts) that
//     are whole, within [1900, 2100] and at most 200 distinct (years);
//   - a continuous variable with 20 bins over [min, max + pad] when all
//     values are numeric and at least one is finite (infinities take no
//     part in the range); pad is 1 for a zero-width range and a thousandth
//     of the width otherwise (see pad_range for ranges near overflow);
//   - a date dimension when every value's text is a date in one of the
//     forms bucketing accepts (see date_bucket.h);
//   - a categorical variable (categories in order of first appearance,
//     unknown values allowed) with at most max_categories distinct texts,
//     none longer than kMaxDimensionValueBytes;
//   - a plain dimension otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "engine/core/schema.h"
#include "engine/ingest/column_mapper.h"
#include "engine/ingest/null_values.h"
#include "engine/ingest/row_set.h"

namespace murv::ingest {

struct InferConfig {
  std::vector<std::string> date_columns;     // always made date dimensions
  std::string date_granularity = "daily";    // given to every inferred date dimension
  size_t sample_size = 1000;                 // leading rows examined
  size_t max_categories = 50;                // most distinct texts of a categorical column
  NullValues nulls;                          // values left out of the sample
  std::vector<std::string> skip_columns;     // never proposed
};

// Never fails; no rows give an empty schema. The schema has no joints.
core::Schema infer_schema(const RowSet& rows, const InferConfig& config = {});

// The rules above (but date_columns) for one column's non-missing sampled
// values: at most one variable or dimension.
core::Schema infer_column(std::string_view column, const std::vector<Cell>& values, const InferConfig& config);

// Helpers shared with declared definitions that leave parts to the data.
// The non-missing values of one column in the leading sample rows.
std::vector<Cell> sample_column(const RowSet& rows, std::string_view column, const InferConfig& config);
// The numeric values among them (numbers and numeric texts), NaN left out.
std::vector<double> sample_numbers(const std::vector<Cell>& values);
// [min, max + pad] over the finite numbers, pad as for inferred variables;
// nothing when there is no finite number.
std::optional<core::Range> padded_range(const std::vector<double>& numbers);
// [min, max + pad], pad as for inferred variables. The range is never
// empty and its width, and each of up to 2^32 bins' width, are finite: when
// padding or max - min overflows (data near +-1.8e308), the widest such
// range (0.9 x the largest double) centred on the data is used instead, and
// values outside it count in the end bins.
core::Range pad_range(double min, double max);
// [q(0.001), q(0.999)] over the finite numbers, nearest-rank quantiles (a
// range of width 1 when the two are equal), for heavy-tailed data; nothing
// without finite numbers.
std::optional<core::Range> quantile_range(std::vector<double> numbers);
// Distinct texts in order of first appearance.
std::vector<std::string> sample_categories(const std::vector<Cell>& values);

// Every variable fed from the column of its name, every dimension from its
// source column (of two dimensions with one source column the later wins).
IngestMapping identity_mapping(const core::Schema& schema);

}  // namespace murv::ingest
