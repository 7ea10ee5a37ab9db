// Proposing a schema from the leading rows of an input.
//
// Each column met in the sample becomes, in the order first met (the first
// row's columns by name, then columns first seen in later rows):
//   - a date dimension when named in date_columns;
//   - nothing when it holds no non-null value;
//   - a date dimension when all values are numbers (or numeric texts) that
//     are whole, within [1900, 2100] and at most 200 distinct (years);
//   - a continuous variable with 20 bins over [min, max + pad] when all
//     values are numeric with a finite range; pad is 1 for a zero-width
//     range and a thousandth of the width otherwise;
//   - a date dimension when every value's text looks like a date
//     (YYYY-MM-DD or YYYY/MM/DD at the start, surrounding spaces ignored);
//   - a categorical variable (categories in order of first appearance,
//     unknown values allowed) with at most max_categories distinct texts;
//   - a plain dimension otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/core/schema.h"
#include "engine/ingest/column_mapper.h"
#include "engine/ingest/row_set.h"

namespace murv::ingest {

struct InferConfig {
  std::vector<std::string> date_columns;     // always made date dimensions
  std::string date_granularity = "daily";    // given to every inferred date dimension
  size_t sample_size = 1000;                 // leading rows examined
  size_t max_categories = 50;                // most distinct texts of a categorical column
};

// Never fails; no rows give an empty schema. The schema has no joints.
core::Schema infer_schema(const RowSet& rows, const InferConfig& config = {});

// Every variable fed from the column of its name, every dimension from its
// source column (of two dimensions with one source column the later wins).
IngestMapping identity_mapping(const core::Schema& schema);

}  // namespace murv::ingest
