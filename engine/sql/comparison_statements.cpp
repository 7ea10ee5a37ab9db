/*
 * Runs the comparison statements against a database. Each exec function validates the named
 * variable, dimensions and slices, then calls one query-layer routine: compare, drift test,
 * explain, track or nearest search. It lays the result out as a QueryResult of text rows, with a
 * fixed number of decimals per metric. exec_compare_across and exec_nearest also drop values by
 * sample count and sort their rows by a score, using the file-local helpers.
 */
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
#include "engine/query/drift_test.h"
#include "engine/query/explain.h"
#include "engine/query/planner.h"
#include "engine/query/time_bucket.h"
#include "engine/query/track.h"
#include "engine/sql/name_checks.h"
#include "engine/sql/number_format.h"
#include "engine/sql/upper_case.h"

namespace murv::sql {

namespace {

// Caps on the top movers listed: 10 for COMPARE and 5 per variable for EXPLAIN.
constexpr std::size_t kCompareMovers = 10;
constexpr std::size_t kExplainMovers = 5;
// A step between time buckets larger than this is marked on its row.
constexpr double kShiftMarkerDrift = 0.05;
// Adjusted p-values below this mark a variable as drifted.
constexpr double kDriftedLevel = 0.05;

// Example: 120 and 95 give "120 vs 95".
std::string samples_cell(uint64_t a, uint64_t b) { return std::to_string(a) + " vs " + std::to_string(b); }

// A cell's text as a double; text that is not wholly a number counts as 0.
double cell_number(const std::string& cell) {
  double v = 0.0;
  const char* end = cell.data() + cell.size();
  // from_chars accepts no leading '+' or spaces, so such cells read as 0, as does "N/A", which
  // then sorts after every pair with a positive JSD.
  const auto res = std::from_chars(cell.data(), end, v);
  // Requiring the parse to reach the end makes partly numeric text such as "1.5x" read as 0.
  if (res.ec != std::errc() || res.ptr != end) return 0.0;
  return v;
}

// Samples of the variable in a slice; 0 when nothing is stored there.
uint64_t slice_samples(const storage::Database& db, std::string_view variable, const query::Slice& slice) {
  try {
    // Lets the min_samples filters drop thin values before any comparison is run on them.
    return query::resolve_distribution(db, variable, slice).dist.sample_count;
  } catch (const EngineError& e) {
    // Only a missing slice counts as zero samples; every other error still propagates.
    if (e.code() != ErrorCode::NotFound) throw;
    return 0;
  }
}

}  // namespace

std::string drift_cell(double drift, const std::string& next_time) {
  // Example: 0.0732 with next time "2024-03" gives "0.0732 ← shift to 2024-03", while 0.05 exactly
  // gets no marker because the test is strict.
  return fixed(drift, 4) + (drift > kShiftMarkerDrift ? " ← shift to " + next_time : "");
}

QueryResult exec_compare(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Compare& st) {
  require_variable(db, st.variable);
  const CheckedSlice a = check_slice(db, st.a, st.filters);
  const CheckedSlice b = check_slice(db, st.b, st.filters);
  const query::CompareResult r = query::execute_compare(db, *engine.cache, st.variable, a.dimensions, b.dimensions);
  QueryResult out;
  out.header = {"Metric", "Value"};
  out.rows = {
      {"JSD", fixed(r.jsd, 6)},
      {"PSI", fixed(r.psi, 6)},
      {"Hellinger", fixed(r.hellinger, 6)},
      {"KL(A→B)", fixed(r.kl_ab, 6)},
      {"KL(B→A)", fixed(r.kl_ba, 6)},
      {"Entropy(A)", bits(r.entropy_a) + " bits"},
      {"Entropy(B)", bits(r.entropy_b) + " bits"},
      {"Samples", samples_cell(r.samples_a, r.samples_b)},
      {"95% CI", "[" + fixed(r.ci_low, 4) + ", " + fixed(r.ci_high, 4) + "]"},
  };
  // The Wasserstein row appears only when the comparison supplied a value.
  if (r.wasserstein) out.rows.push_back({"Wasserstein", fixed(*r.wasserstein, 6)});
  if (!r.top_movers.empty()) {
    // An empty row separates the metrics from the movers section.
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

// The drift test works from the database alone, so the engine is not passed on.
QueryResult exec_test(const storage::Database& db, const query::QueryEngine& /*engine*/, const Statement::Test& st) {
  require_variable(db, st.variable);
  const CheckedSlice a = check_slice(db, st.a, st.filters);
  const CheckedSlice b = check_slice(db, st.b, st.filters);
  const query::DriftTestResult r = query::execute_test(db, st.variable, a.dimensions, b.dimensions);
  const math::HomogeneityTest& h = r.homogeneity;
  QueryResult out;
  out.header = {"Metric", "Value"};
  out.rows = {
      {"Chi-squared", fixed(h.chi_squared, 4)},
      {"df", std::to_string(h.df)},
      {"p-value (chi-squared)", p_value(h.p_chi_squared)},
      {"G", fixed(h.g, 4)},
      {"p-value (G)", p_value(h.p_g)},
  };
  // The KS statistic and its p-value rows appear only when the test produced a KS value.
  if (r.ks) {
    out.rows.push_back({"KS (binned)", fixed(*r.ks, 4)});
    out.rows.push_back({"p-value (KS)", p_value(*r.p_ks)});
  }
  out.rows.push_back({"Cramér's V", fixed(h.cramers_v, 4)});
  out.rows.push_back({"PSI (ln)", fixed(r.psi_ln, 4)});
  out.rows.push_back({"Samples", samples_cell(r.samples_a, r.samples_b)});
  return out;
}

QueryResult exec_compare_across(const storage::Database& db, const query::QueryEngine& engine,
                                const Statement::CompareAcross& st) {
  require_variable(db, st.variable);
  require_dimension(db, st.dimension);
  // Only the filters are checked here, against an empty slice.
  const CheckedSlice filters = check_slice(db, {}, st.filters);
  std::vector<std::string> values = db.dimension_values(st.dimension);
  auto slice_of = [&](const std::string& value) {
    query::Slice s = filters.dimensions;
    s[st.dimension] = value;
    return s;
  };
  // Drops values whose slice has fewer than min_samples samples before pairing. A missing slice
  // counts as 0, so it is dropped whenever min_samples is positive.
  if (st.min_samples > 0) {
    std::erase_if(values, [&](const std::string& v) {
      return slice_samples(db, st.variable, slice_of(v)) < st.min_samples;
    });
  }
  // This check comes after the sample filter, so a dimension with many values still fails here
  // when fewer than two pass.
  if (values.size() < 2) {
    throw EngineError("dimension '" + st.dimension + "' has fewer than 2 values for pairwise comparison");
  }
  // Rows grow as pairs are compared: no up-front n(n-1)/2 allocation for a
  // dimension with very many values.
  std::vector<std::vector<std::string>> rows;
  // Each unordered pair appears once: the values a, b, c give the rows (a,b), (a,c) and (b,c).
  for (std::size_t i = 0; i < values.size(); ++i) {
    const query::Slice slice_a = slice_of(values[i]);
    for (std::size_t j = i + 1; j < values.size(); ++j) {
      std::optional<query::CompareResult> r;
      try {
        r = query::execute_compare(db, *engine.cache, st.variable, slice_a, slice_of(values[j]));
      } catch (const EngineError&) {
        // A pair that cannot be compared shows N/A; the others go on.
      } catch (const core::MurvError&) {
      }
      if (r) {
        rows.push_back({values[i], values[j], fixed(r->jsd, 6), fixed(r->hellinger, 6), fixed(r->psi, 6),
                        samples_cell(r->samples_a, r->samples_b)});
      } else {
        rows.push_back({values[i], values[j], "N/A", "N/A", "N/A", "N/A"});
      }
    }
  }
  // Sorted by the JSD cell as shown, so rows that print alike keep pair order.
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(rows.size());
  // The key is parsed back from the 6-decimal JSD cell, so N/A rows key as 0.
  for (std::size_t k = 0; k < rows.size(); ++k) keys.emplace_back(cell_number(rows[k][2]), k);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    // Greater-than gives a descending order, with the largest JSD first.
    return std::strong_order(x.first, y.first) > 0;
  });
  QueryResult out;
  out.header = {"Value A", "Value B", "JSD", "Hellinger", "PSI", "Samples"};
  out.rows.reserve(rows.size());
  // Rows are moved out by index in key order, which leaves the source vector's rows empty.
  for (const auto& key : keys) out.rows.push_back(std::move(rows[key.second]));
  return out;
}

QueryResult exec_explain(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Explain& st) {
  // No variable is required: execute_explain gets only the two slices and reports one contribution
  // per variable.
  const CheckedSlice a = check_slice(db, st.a);
  const CheckedSlice b = check_slice(db, st.b);
  const query::ExplainResult r =
      query::execute_explain(db, *engine.cache, a.dimensions, b.dimensions, {.with_tests = st.with_tests});
  QueryResult out;
  out.header = {"Variable", "JSD", "Fraction", "H(A)", "H(B)", "Samples"};
  if (st.with_tests) {
    out.header.push_back("p-value (adj.)");
    out.header.push_back("Drifted");
  }
  // Every row is padded to the header width, so the TOTAL and mover rows get empty trailing cells.
  const std::size_t width = out.header.size();
  auto row = [&](std::vector<std::string> cells) {
    cells.resize(width);
    out.rows.push_back(std::move(cells));
  };
  // Example: with tests the header has 8 columns, so TOTAL holds 3 filled cells and 5 empty ones.
  row({"TOTAL", fixed(r.total, 6), "100.0%"});
  for (const query::VariableContribution& c : r.contributions) {
    std::vector<std::string> cells = {c.variable,     fixed(c.jsd, 6), percent(c.contribution),
                                      bits(c.entropy_a), bits(c.entropy_b), samples_cell(c.samples_a, c.samples_b)};
    if (st.with_tests) {
      // A variable with no adjusted p-value shows 1.0 and is therefore never marked drifted.
      const double p = c.p_adjusted.value_or(1.0);
      cells.push_back(p_value(p));
      // Only p below 0.05 is marked drifted, so p = 0.05 shows "no".
      cells.push_back(p < kDriftedLevel ? "yes" : "no");
    }
    row(std::move(cells));
    const std::size_t n = std::min(c.top_movers.size(), kExplainMovers);
    for (std::size_t i = 0; i < n; ++i) {
      const query::CategoryShift& s = c.top_movers[i];
      // Mover rows are indented by two spaces under their variable's row.
      row({"  " + s.category, signed_fixed(s.shift, 4), "contrib=" + fixed(s.contribution, 4)});
    }
  }
  return out;
}

QueryResult exec_track(const storage::Database& db, const query::QueryEngine&, const Statement::Track& st) {
  require_variable(db, st.variable);
  // A variable named inside the pairs gives way to the statement's.
  const CheckedSlice from = check_slice(db, st.from);
  query::TrackOptions options;
  // The time axis is resolved before the granularity is checked, so an unknown dimension is the
  // error reported first.
  options.time_dimension = query::time_dimension(db.schema(), st.over);
  if (st.granularity) {
    // Checked here so the error lists the supported names. Unchecked, an unknown name reaches
    // coarsen_bucket, which rejects every stored value instead.
    if (!query::is_granularity(*st.granularity)) {
      throw EngineError(ErrorCode::Parse, "unknown granularity '" + *st.granularity +
                                              "'; supported: daily, weekly, monthly, yearly");
    }
    options.granularity = st.granularity;
  }
  const query::TrackResult t = query::execute_track(db, st.variable, from.dimensions, options);
  QueryResult out;
  out.header = {"Time", "Entropy", "Samples", "Drift to next (JSD)"};
  for (std::size_t i = 0; i < t.times.size(); ++i) {
    // The step from this bucket to the next; the last bucket has none.
    const std::string drift = i < t.drifts.size() ? drift_cell(t.drifts[i], t.times[i + 1]) : "";
    out.rows.push_back({t.times[i], bits(t.entropies[i]), std::to_string(t.samples[i]), drift});
  }
  if (!t.drift_events.empty()) {
    // Drift events follow an empty separator row, one row each, with the JSD in the Entropy column
    // and the message in the last column.
    out.rows.push_back({"", "", "", ""});
    for (const query::DriftEvent& e : t.drift_events) {
      out.rows.push_back({e.from_time + " → " + e.to_time, "JSD=" + fixed(e.jsd, 4), "", e.message});
    }
  }
  return out;
}

QueryResult exec_nearest(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Nearest& st) {
  require_dimension(db, st.dimension);
  const CheckedSlice target = check_slice(db, st.target);
  std::string variable;
  // The compared variable comes from a variable pair in the target, otherwise from the schema's
  // first variable.
  if (target.variable) {
    variable = *target.variable;
  } else if (!db.schema().variables.empty()) {
    variable = db.schema().variables.front().name;
  } else {
    throw EngineError("no variable in schema");
  }
  // Only the first pair's value is compared, whatever dimension it names.
  const std::string& skip = st.target.front().value;

  struct Scored {
    std::string candidate;
    double score;
    uint64_t samples;
  };
  std::vector<Scored> scored;
  for (std::string& candidate : db.dimension_values(st.dimension)) {
    // The candidate equal to the first pair's value is skipped, so the target's own value is not
    // ranked.
    if (candidate == skip) continue;
    // Candidate slices constrain only the searched dimension, while the target keeps all its
    // pairs.
    const query::Slice other{{st.dimension, candidate}};
    if (st.min_samples > 0 && slice_samples(db, variable, other) < st.min_samples) continue;
    const query::CompareResult r = query::execute_compare(db, *engine.cache, variable, target.dimensions, other);
    // The samples reported are the candidate's, the B side of the comparison.
    scored.push_back({std::move(candidate), query::metric_value(st.metric, r), r.samples_b});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
    // Ascending score puts the smallest metric value first, and stable_sort keeps the dimension's
    // value order on ties.
    return std::strong_order(x.score, y.score) < 0;
  });
  // Truncated to limit only after sorting, so the lowest scores are the ones kept.
  if (scored.size() > st.limit) scored.resize(static_cast<std::size_t>(st.limit));

  QueryResult out;
  // The score column is headed by the metric's name in upper case.
  out.header = {st.dimension, to_upper(query::metric_name(st.metric)), "Samples"};
  out.rows.reserve(scored.size());
  for (Scored& s : scored) {
    out.rows.push_back({std::move(s.candidate), fixed(s.score, 6), std::to_string(s.samples)});
  }
  return out;
}

}  // namespace murv::sql
