/*
 * Ranks every schema variable by how much it differs between two slices. Each variable is compared
 * once and optionally tested for homogeneity, then the rows are normalised and sorted by jsd.
 */
#include "engine/query/explain.h"

#include <algorithm>
#include <compare>

#include "engine/math/benjamini_hochberg.h"
#include "engine/query/drift_test.h"

namespace murv::query {

double rank_contributions(std::vector<VariableContribution>& contributions) {
  double total = 0.0;
  for (const auto& c : contributions) total += c.jsd;
  // A NaN or non-positive total fails this test, so every contribution stays 0 and nothing is
  // divided by zero.
  if (total > 0.0) {
    for (auto& c : contributions) c.contribution = c.jsd / total;
  }
  std::stable_sort(contributions.begin(), contributions.end(),
                   [](const VariableContribution& x, const VariableContribution& y) {
                     // strong_order gives doubles a total order, so a NaN jsd still sorts
                     // consistently instead of breaking the comparator; stable_sort keeps schema
                     // order among equal jsd.
                     return std::strong_order(x.jsd, y.jsd) > 0;
                   });
  return total;
}

ExplainResult execute_explain(const storage::Database& db, QueryCache& cache, const Dimensions& dims_a,
                              const Dimensions& dims_b, const ExplainOptions& options) {
  ExplainResult out;
  std::vector<double> p_values;
  for (const auto& var : db.schema().variables) {
    CompareResult r = execute_compare(db, cache, var.name, dims_a, dims_b);
    VariableContribution c{var.name, std::move(r.top_movers), r.jsd, 0.0, r.entropy_a, r.entropy_b,
                           r.samples_a, r.samples_b, std::nullopt, std::nullopt};
    if (options.with_tests) {
      // p_values grows in step with contributions, so index i of the adjusted list belongs to the
      // i-th variable in schema order.
      c.p_value = execute_test(db, var.name, dims_a, dims_b).homogeneity.p_chi_squared;
      p_values.push_back(*c.p_value);
    }
    out.contributions.push_back(std::move(c));
  }
  if (options.with_tests) {
    // Adjusted in schema order, before the ranking reorders the rows.
    const std::vector<double> adjusted = math::benjamini_hochberg(p_values);
    for (size_t i = 0; i < adjusted.size(); ++i) out.contributions[i].p_adjusted = adjusted[i];
  }
  out.total = rank_contributions(out.contributions);
  return out;
}

}  // namespace murv::query
