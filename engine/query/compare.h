// Comparing one variable between two slices: resolve both sides, put them on
// common bins or categories, and evaluate every measure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/query/cache.h"
#include "engine/query/query_engine.h"
#include "engine/query/result_types.h"
#include "engine/storage/database.h"

namespace murv::query {

using Dimensions = std::map<std::string, std::string>;

// Parses both references; the variable is `variable`, else A's, else B's,
// else the schema's first ("no variable available in schema" when empty).
CompareResult compare(const QueryEngine& engine, const storage::Database& db, std::string_view text_a,
                      std::string_view text_b, std::optional<std::string> variable = std::nullopt);

// Resolves A then B, answers from the cache when both are unchanged,
// otherwise aligns them (histograms: rebinned onto the union range with the
// larger bin count; categories: their sorted union with the stored totals),
// measures, and stores the result. Throws "type mismatch for compare",
// "failed to rebin A" / "failed to rebin B", and resolution errors.
CompareResult execute_compare(const storage::Database& db, QueryCache& cache, std::string_view variable,
                              const Dimensions& dims_a, const Dimensions& dims_b);

// The comparison of two representations with no cache involved.
CompareResult compare_reprs(const core::DistributionRepr& a, const core::DistributionRepr& b);

}  // namespace murv::query
