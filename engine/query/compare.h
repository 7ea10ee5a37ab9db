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
#include "engine/query/slice.h"
#include "engine/storage/database.h"

namespace murv::query {

using Dimensions = Slice;

// Resolves A then B, answers from the cache when both are unchanged,
// otherwise aligns them (histograms: rebinned onto the union range with the
// larger bin count; categories: their sorted union with the stored totals),
// measures, and stores the result. Unknown values count as a category
// "unknown" when either side has any (see align_reprs). Throws "type mismatch for compare",
// "failed to rebin A" / "failed to rebin B", and resolution errors.
CompareResult execute_compare(const storage::Database& db, QueryCache& cache, std::string_view variable,
                              const Dimensions& dims_a, const Dimensions& dims_b);

// The comparison of two representations with no cache involved.
CompareResult compare_reprs(const core::DistributionRepr& a, const core::DistributionRepr& b);

}  // namespace murv::query
