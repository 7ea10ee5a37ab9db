// Which variables account for the difference between two slices: every
// schema variable compared between them and ranked by jsd.
#pragma once

#include <vector>

#include "engine/query/cache.h"
#include "engine/query/compare.h"
#include "engine/query/query_engine.h"
#include "engine/query/result_types.h"
#include "engine/storage/database.h"

namespace murv::query {

struct ExplainOptions {
  // Also test each variable for homogeneity (chi-squared) and adjust the
  // p-values across the variables.
  bool with_tests = false;
};

// Compares every schema variable in schema order; the first failure fails
// the whole explanation.
ExplainResult execute_explain(const storage::Database& db, QueryCache& cache, const Dimensions& dims_a,
                              const Dimensions& dims_b, const ExplainOptions& options = {});

// Sums the jsd in the given order, sets each contribution to jsd / total
// (left at 0 when the total is not positive), and stable-sorts by jsd,
// largest first. Returns the total.
double rank_contributions(std::vector<VariableContribution>& contributions);

}  // namespace murv::query
