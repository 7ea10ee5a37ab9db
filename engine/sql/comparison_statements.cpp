#include "engine/sql/comparison_statements.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "engine/query/compare.h"
#include "engine/query/explain.h"
#include "engine/query/reference.h"
#include "engine/query/track.h"
#include "engine/sql/executor.h"
#include "engine/sql/number_format.h"
#include "engine/sql/upper_case.h"

namespace murv::sql {

namespace {

constexpr std::size_t kCompareMovers = 10;
constexpr std::size_t kExplainMovers = 5;
// A step between time buckets larger than this is marked on its row.
constexpr double kShiftMarkerDrift = 0.05;

std::string pair_text(const DimRef& pair) { return pair.dimension + ":" + pair.value; }

std::string samples_cell(const query::CompareResult& r) {
  return std::to_string(r.samples_a) + " vs " + std::to_string(r.samples_b);
}

// A cell's text as a double; text that is not wholly a number counts as 0.
double cell_number(const std::string& cell) {
  double v = 0.0;
  const char* end = cell.data() + cell.size();
  const auto res = std::from_chars(cell.data(), end, v);
  if (res.ec != std::errc() || res.ptr != end) return 0.0;
  return v;
}

}  // namespace

std::string drift_cell(double drift) {
  return fixed(drift, 4) + (drift > kShiftMarkerDrift ? " ← shift" : "");
}

QueryResult exec_compare(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Compare& st) {
  const query::CompareResult r =
      query::compare(engine, db, build_ref_string(st.a, st.filters), build_ref_string(st.b, st.filters), st.variable);
  QueryResult out;
  out.header = {"Metric", "Value"};
  out.rows = {
      {"JSD", fixed(r.jsd, 6)},
      {"PSI", fixed(r.psi, 6)},
      {"Hellinger", fixed(r.hellinger, 6)},
      {"KL(A→B)", fixed(r.kl_ab, 6)},
      {"KL(B→A)", fixed(r.kl_ba, 6)},
      {"Entropy(A)", fixed(r.entropy_a, 4) + " bits"},
      {"Entropy(B)", fixed(r.entropy_b, 4) + " bits"},
      {"Samples", samples_cell(r)},
      {"95% CI", "[" + fixed(r.ci_low, 4) + ", " + fixed(r.ci_high, 4) + "]"},
  };
  if (r.wasserstein) out.rows.push_back({"Wasserstein", fixed(*r.wasserstein, 6)});
  if (!r.top_movers.empty()) {
    out.rows.push_back({"", ""});
    out.rows.push_back({"--- Top Movers ---", ""});
    const std::size_t n = std::min(r.top_movers.size(), kCompareMovers);
    for (std::size_t i = 0; i < n; ++i) {
      const query::CategoryShift& s = r.top_movers[i];
      out.rows.push_back({s.category, signed_fixed(s.shift, 4) + "  (" + fixed(s.proportion_a, 3) + " → " +
                                          fixed(s.proportion_b, 3) + ")  contrib=" + fixed(s.contribution, 4)});
    }
  }
  return out;
}

QueryResult exec_compare_across(const storage::Database& db, const query::QueryEngine& engine,
                                const Statement::CompareAcross& st) {
  const std::vector<std::string> values = db.dimension_values(st.dimension);
  if (values.size() < 2) {
    throw EngineError("dimension '" + st.dimension + "' has fewer than 2 values for pairwise comparison");
  }
  // Rows grow as pairs are compared: no up-front n(n-1)/2 allocation for a
  // dimension with very many values.
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string ref_a = build_ref_string({st.dimension, values[i]}, st.filters);
    for (std::size_t j = i + 1; j < values.size(); ++j) {
      const std::string ref_b = build_ref_string({st.dimension, values[j]}, st.filters);
      std::optional<query::CompareResult> r;
      try {
        r = query::compare(engine, db, ref_a, ref_b, st.variable);
      } catch (const EngineError&) {
        // A pair that cannot be compared shows N/A; the others go on.
      } catch (const core::MurvError&) {
      }
      if (r) {
        rows.push_back({values[i], values[j], fixed(r->jsd, 6), fixed(r->hellinger, 6), fixed(r->psi, 6),
                        samples_cell(*r)});
      } else {
        rows.push_back({values[i], values[j], "N/A", "N/A", "N/A", "N/A"});
      }
    }
  }
  // Sorted by the JSD cell as shown, so rows that print alike keep pair order.
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) keys.emplace_back(cell_number(rows[k][2]), k);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    return std::strong_order(x.first, y.first) > 0;
  });
  QueryResult out;
  out.header = {"Value A", "Value B", "JSD", "Hellinger", "PSI", "Samples"};
  out.rows.reserve(rows.size());
  for (const auto& key : keys) out.rows.push_back(std::move(rows[key.second]));
  return out;
}

QueryResult exec_explain(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Explain& st) {
  const query::ExplainResult r = query::explain(engine, db, pair_text(st.a), pair_text(st.b));
  QueryResult out;
  out.header = {"Variable", "JSD", "Fraction", "H(A)", "H(B)"};
  out.rows.push_back({"TOTAL", fixed(r.total, 6), "100.0%", "", ""});
  for (const query::VariableContribution& c : r.contributions) {
    out.rows.push_back({c.variable, fixed(c.jsd, 6), percent(c.contribution), fixed(c.entropy_a, 4),
                        fixed(c.entropy_b, 4)});
    const std::size_t n = std::min(c.top_movers.size(), kExplainMovers);
    for (std::size_t i = 0; i < n; ++i) {
      const query::CategoryShift& s = c.top_movers[i];
      out.rows.push_back({"  " + s.category, signed_fixed(s.shift, 4), "contrib=" + fixed(s.contribution, 4), "", ""});
    }
  }
  return out;
}

QueryResult exec_track(const storage::Database& db, const query::QueryEngine& engine, const Statement::Track& st) {
  // The statement's variable is appended last so that it wins over a
  // variable segment carried inside the pair's value.
  const std::string reference = pair_text(st.from) + "/variable:" + st.variable;
  const query::TrackResult t = query::track(engine, db, reference, std::nullopt, std::nullopt, st.granularity);
  QueryResult out;
  out.header = {"Time", "Entropy", "Drift (JSD)"};
  for (std::size_t i = 0; i < t.times.size(); ++i) {
    const double entropy = i < t.entropies.size() ? t.entropies[i] : 0.0;
    const double drift = i < t.drifts.size() ? t.drifts[i] : 0.0;
    out.rows.push_back({t.times[i], fixed(entropy, 4), drift_cell(drift)});
  }
  if (!t.drift_events.empty()) {
    out.rows.push_back({"", "", ""});
    for (const query::DriftEvent& e : t.drift_events) {
      out.rows.push_back({e.from_time + " → " + e.to_time, "JSD=" + fixed(e.jsd, 4), e.message});
    }
  }
  return out;
}

QueryResult exec_nearest(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Nearest& st) {
  const std::string target = pair_text(st.target);
  const query::QueryReference ref = query::parse_reference(target);
  std::string variable;
  if (ref.variable) {
    variable = *ref.variable;
  } else if (!db.schema().variables.empty()) {
    variable = db.schema().variables.front().name;
  } else {
    throw EngineError("no variable in schema");
  }

  const bool by_psi = equals_ascii_ci(st.metric, "psi");
  const bool by_hellinger = equals_ascii_ci(st.metric, "hellinger");
  std::vector<std::pair<std::string, double>> scored;
  for (const std::string& candidate : db.dimension_values(st.dimension)) {
    // Only the value is compared, whatever dimension the target names.
    if (candidate == st.target.value) continue;
    const query::CompareResult r =
        query::compare(engine, db, target, st.dimension + ":" + candidate, variable);
    scored.emplace_back(candidate, by_psi ? r.psi : by_hellinger ? r.hellinger : r.jsd);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    return std::strong_order(x.second, y.second) < 0;
  });
  if (scored.size() > st.limit) scored.resize(static_cast<std::size_t>(st.limit));

  QueryResult out;
  out.header = {st.dimension, to_upper(st.metric)};
  out.rows.reserve(scored.size());
  for (auto& [candidate, score] : scored) out.rows.push_back({std::move(candidate), fixed(score, 6)});
  return out;
}

}  // namespace murv::sql
