/*
 * Answers MI, CMI, CORRELATIONS and PAIRWISE: each validates names, calls the matching query
 * routine and lays its result out as text rows. MI measures one joint distribution at a slice. CMI
 * gives the overall figure, then mutual information per value of the given dimension. CORRELATIONS
 * lists the pairs the discovery reports, and PAIRWISE prints a square matrix of one metric between
 * a dimension's values.
 */
#include "engine/sql/dependence_statements.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/query/correlations.h"
#include "engine/query/joint_table.h"
#include "engine/query/mutual_info_query.h"
#include "engine/sql/name_checks.h"
#include "engine/sql/number_format.h"

namespace murv::sql {

QueryResult execute_mi(const storage::Database& db, const query::QueryEngine&, const Statement::Mi& st) {
  require_variable(db, st.variable_a);
  require_variable(db, st.variable_b);
  const CheckedSlice at = check_slice(db, st.at);
  // This is the joint of the two variables at the checked slice; its table's total is the sample
  // count shown below.
  const core::JointDistributionObject& joint = query::joint_at(db, st.variable_a, st.variable_b, at.dimensions);
  const query::JointTable t = query::joint_table(joint.repr);
  const query::JointMeasures m = query::joint_measures(t);

  QueryResult out;
  out.header = {"Metric", "Value"};
  out.rows.push_back({"MI", fixed(m.mi, 4) + " bits"});
  out.rows.push_back({"NMI", fixed(m.nmi, 4)});
  out.rows.push_back({"Cramér's V", fixed(m.cramers_v, 4)});
  out.rows.push_back({"Samples", std::to_string(t.total)});
  // The strength label is derived from MI alone.
  out.rows.push_back({"Strength", std::string(query::mi_strength(m.mi))});
  return out;
}

QueryResult execute_cmi(const storage::Database& db, const query::QueryEngine& engine, const Statement::Cmi& st) {
  require_variable(db, st.variable_a);
  require_variable(db, st.variable_b);
  require_dimension(db, st.given);
  const query::CondMutualInfoResult r =
      query::conditional_mutual_info(engine, db, st.variable_a, st.variable_b, st.given);
  QueryResult out;
  out.header = {st.given, "MI", "NMI", "Samples"};
  // The two overall rows fill only their first two cells, and a blank row then separates them from
  // the per-value rows.
  out.rows.push_back({"CMI", fixed(r.cmi, 4) + " bits", "", ""});
  out.rows.push_back({"Total samples", std::to_string(r.total_samples), "", ""});
  out.rows.push_back({"", "", "", ""});
  for (const auto& e : r.per_value) {
    // NMI is shown as a percentage here, unlike the MI statement's plain decimal.
    out.rows.push_back({e.value, fixed(e.mi, 4), percent(e.nmi), std::to_string(e.samples)});
  }
  return out;
}

QueryResult execute_correlations(const storage::Database& db, const query::QueryEngine& engine,
                                 const Statement::Correlations& st) {
  // The OVER dimension is checked only when one is given.
  if (st.over) require_dimension(db, *st.over);
  const query::CorrelationReport r = query::discover_correlations(engine, db, st.over, st.limit, st.min_samples);
  QueryResult out;
  out.header = {"Pair", "Dim", "MI", "NMI", "Cramér's V", "Samples"};
  for (const auto& c : r.correlations) {
    // Pairs found without a dimension show "all" in the Dim column.
    out.rows.push_back({c.variable_a + " × " + c.variable_b, c.dimension.value_or("all"), fixed(c.mi, 4),
                        percent(c.nmi), fixed(c.cramers_v, 4), std::to_string(c.samples)});
  }
  return out;
}

QueryResult execute_pairwise(const storage::Database& db, const query::QueryEngine& engine,
                             const Statement::Pairwise& st) {
  require_dimension(db, st.dimension);
  require_variable(db, st.variable);
  const query::PairwiseMatrix p =
      query::pairwise(engine, db, st.dimension, st.variable, st.metric, st.min_samples);
  QueryResult out;
  // The header is an empty corner cell, then Samples, then one column per value.
  out.header.reserve(p.values.size() + 2);
  out.header.push_back("");
  out.header.push_back("Samples");
  for (const auto& v : p.values) out.header.push_back(v);
  for (size_t i = 0; i < p.values.size(); ++i) {
    std::vector<std::string> row;
    row.reserve(p.values.size() + 2);
    row.push_back(p.values[i]);
    row.push_back("n=" + std::to_string(p.samples[i]));
    // The diagonal shows a dash instead of a value compared with itself. Example: 3 values give 3
    // rows of 5 cells.
    for (size_t j = 0; j < p.values.size(); ++j) row.push_back(i == j ? "—" : fixed(p.matrix[i][j], 4));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace murv::sql
