// The values the engine's façade (murv.h) hands back: plain structs that
// own their data and outlive the database they came from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/sql/query_result.h"

namespace murv {

// One answer of the statement language: a header and rows of text cells,
// with its renderings (aligned text, CSV, JSON).
using QueryResult = sql::QueryResult;
using sql::render_text;
using sql::to_csv;
using sql::to_json;

// A slice: dimension name -> value. The empty map is all rows.
using Slice = std::map<std::string, std::string>;

struct DatabaseStats {
  uint64_t distributions = 0;  // stored single-variable distributions
  uint64_t total_samples = 0;  // values counted over all of them
  uint64_t variables = 0;
  uint64_t dimensions = 0;
};

// What one ingestion call counted.
struct IngestReport {
  uint64_t total_rows = 0;
  uint64_t processed_rows = 0;
  uint64_t skipped_rows = 0;  // total_rows = processed_rows + skipped_rows
  uint64_t distributions_updated = 0;
  uint64_t elapsed_ms = 0;
  // Per continuous variable that had any: values outside the stored range,
  // counted in an edge bin. Sorted by name.
  std::vector<std::pair<std::string, uint64_t>> clipped;
};

// The counts of one variable in one slice, as the statements see them.
struct Distribution {
  enum class Kind { Histogram, Categorical };
  Kind kind = Kind::Histogram;
  // Histogram: bins + 1 edges of equal-width bins; the last edge is the
  // range's end itself, so rounding never moves it.
  std::vector<double> edges;
  // Categorical: the names of the counted positions.
  std::vector<std::string> categories;
  std::vector<uint64_t> counts;
  // Categorical: values outside the category list. Always 0 for histograms,
  // which count out-of-range values in their edge bins.
  uint64_t unknown = 0;
  uint64_t total = 0;  // counts plus unknown
};

// What a merge or an applied partial did.
struct MergeReport {
  uint64_t distributions_created = 0;
  uint64_t distributions_updated = 0;  // existing ones that received counts
  uint64_t joints_created = 0;
  uint64_t joints_updated = 0;
};

}  // namespace murv
