#include "engine/query/explain.h"

#include <algorithm>
#include <compare>

#include "engine/query/reference.h"

namespace murv::query {

double rank_contributions(std::vector<VariableContribution>& contributions) {
  double total = 0.0;
  for (const auto& c : contributions) total += c.jsd;
  if (total > 0.0) {
    for (auto& c : contributions) c.contribution = c.jsd / total;
  }
  std::stable_sort(contributions.begin(), contributions.end(),
                   [](const VariableContribution& x, const VariableContribution& y) {
                     return std::strong_order(x.jsd, y.jsd) > 0;
                   });
  return total;
}

ExplainResult execute_explain(const storage::Database& db, QueryCache& cache, const Dimensions& dims_a,
                              const Dimensions& dims_b) {
  ExplainResult out;
  for (const auto& var : db.schema().variables) {
    CompareResult r = execute_compare(db, cache, var.name, dims_a, dims_b);
    out.contributions.push_back(
        {var.name, std::move(r.top_movers), r.jsd, 0.0, r.entropy_a, r.entropy_b});
  }
  out.total = rank_contributions(out.contributions);
  return out;
}

ExplainResult explain(const QueryEngine& engine, const storage::Database& db, std::string_view text_a,
                      std::string_view text_b) {
  const QueryReference a = parse_reference(text_a);
  const QueryReference b = parse_reference(text_b);
  return execute_explain(db, *engine.cache, a.dimensions, b.dimensions);
}

}  // namespace murv::query
