// Survey questions over many comparisons: declared variable pairs ranked by
// mutual information, and one variable compared between every two values of
// a dimension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/query/dependence_types.h"
#include "engine/query/metric.h"
#include "engine/query/query_engine.h"
#include "engine/storage/database.h"

namespace murv::query {

// Every stored joint of every declared pair (schema order, then storage
// order), or with `over` the first joint stored under exactly {over: v} for
// each value v of that dimension. Joints with a zero total are counted in
// pairs_tested but give no record; records with fewer than `min_samples`
// samples are dropped before the limit. Throws "no joint distributions defined;
// call define_joint() first" when the schema declares none.
CorrelationReport discover_correlations(const QueryEngine& engine, const storage::Database& db,
                                        std::optional<std::string> over, uint64_t limit,
                                        uint64_t min_samples = 0);

// Stable sort by mi, largest first under the total order of doubles, then
// keeps the first `limit` records.
void rank_correlations(std::vector<VariablePairCorrelation>& records, uint64_t limit);

// The values of `dimension` (ascending) whose slice of the variable has at
// least `min_samples` samples, those sample counts, and the symmetric
// matrix of the metric between every two of them, 0 on the diagonal.
// Wasserstein falls back to jsd for categories. A failed comparison fails
// the whole call.
struct PairwiseMatrix {
  std::vector<std::string> values;
  std::vector<uint64_t> samples;
  std::vector<std::vector<double>> matrix;
};
PairwiseMatrix pairwise(const QueryEngine& engine, const storage::Database& db, std::string_view dimension,
                        std::string_view variable, Metric metric, uint64_t min_samples = 0);

}  // namespace murv::query
