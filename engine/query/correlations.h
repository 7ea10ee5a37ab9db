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
#include "engine/query/query_engine.h"
#include "engine/storage/database.h"

namespace murv::query {

// Every stored joint of every declared pair (schema order, then storage
// order), or with `over` the first joint stored under exactly {over: v} for
// each value v of that dimension. Joints with a zero total are counted in
// pairs_tested but give no record. Throws "no joint distributions defined;
// call define_joint() first" when the schema declares none.
CorrelationReport discover_correlations(const QueryEngine& engine, const storage::Database& db,
                                        std::optional<std::string> over, uint64_t limit);

// Stable sort by mi, largest first under the total order of doubles, then
// keeps the first `limit` records.
void rank_correlations(std::vector<VariablePairCorrelation>& records, uint64_t limit);

// The values of `dimension` (ascending) and the symmetric matrix of the
// variable's divergence between every two of them, 0 on the diagonal. The
// metric "wasserstein" (any ASCII case) takes the Wasserstein distance where
// the comparison has one; anything else takes jsd. A failed comparison fails
// the whole call.
struct PairwiseMatrix {
  std::vector<std::string> values;
  std::vector<std::vector<double>> matrix;
};
PairwiseMatrix pairwise(const QueryEngine& engine, const storage::Database& db, std::string_view dimension,
                        std::string_view variable, std::string_view metric);

}  // namespace murv::query
