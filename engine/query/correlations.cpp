/*
 * Measures how strongly pairs of declared variables depend on each other, using their stored joint
 * tables. discover_correlations scans either every stored joint of each declared pair, or only the
 * joints keyed by one value of a single dimension. It turns each non-empty joint into mutual
 * information, normalised MI and Cramér's V with its sample count. It then drops records below
 * min_samples, ranks the rest by MI and keeps at most limit of them. pairwise instead builds a
 * matrix of one comparison metric between every two values of a dimension that have enough
 * samples, reusing the engine's compare cache.
 */
#include "engine/query/correlations.h"

#include <algorithm>
#include <compare>
#include <map>

#include "engine/core/dimension_key.h"
#include "engine/core/error.h"
#include "engine/query/compare.h"
#include "engine/query/joint_table.h"
#include "engine/query/planner.h"

namespace murv::query {
namespace {

// Stored joints are keyed by their variables in ascending byte order.
using PairKey = std::pair<std::string_view, std::string_view>;

// A pair may be declared in either order, so lookups use the ascending form; for example, ("y",
// "x") looks up ("x", "y").
PairKey ordered(std::string_view a, std::string_view b) { return {std::min(a, b), std::max(a, b)}; }

VariablePairCorrelation make_record(const std::string& a, const std::string& b,
                                    std::optional<std::string> dimension, const JointTable& t) {
  const JointMeasures m = joint_measures(t);
  return {a, b, std::move(dimension), m.mi, m.nmi, m.cramers_v, t.total};
}

// Every stored joint of each declared pair, in storage order.
void scan_all_slices(const storage::Database& db, CorrelationReport& report) {
  // Joint positions are grouped by pair in a single pass, so each declared pair finds its joints
  // without scanning all joints again.
  std::map<PairKey, std::vector<size_t>> by_pair;
  for (size_t i = 0; i < db.joint_count(); ++i) {
    const auto& joint = db.joint(i);
    by_pair[PairKey(joint.variables.first, joint.variables.second)].push_back(i);
  }
  for (const auto& [a, b] : db.schema().joints) {
    auto it = by_pair.find(ordered(a, b));
    if (it == by_pair.end()) continue;
    // pairs_tested counts every stored joint of the pair, including the empty ones skipped below.
    report.pairs_tested += it->second.size();
    for (size_t pos : it->second) {
      const auto& joint = db.joint(pos);
      if (joint.repr.total_count() == 0) continue;
      const JointTable t = joint_table(joint.repr);
      std::optional<std::string> slice;
      // A joint over all rows (empty key) produces a record with no slice.
      if (!joint.dimension_key.empty()) slice = core::canonical_dimension_key(joint.dimension_key);
      report.correlations.push_back(make_record(a, b, std::move(slice), t));
    }
  }
}

// For each value v of the dimension, the first stored joint of each declared
// pair whose key is exactly {dimension: v}.
void scan_dimension(const storage::Database& db, const std::string& dimension, CorrelationReport& report) {
  // Only joints keyed by exactly this one dimension are kept. emplace ignores later joints with
  // the same value, so the first one in storage order is used.
  std::map<PairKey, std::map<std::string_view, size_t>> by_pair;
  for (size_t i = 0; i < db.joint_count(); ++i) {
    const auto& joint = db.joint(i);
    const auto& key = joint.dimension_key;
    if (key.size() != 1 || key.begin()->first != dimension) continue;
    by_pair[PairKey(joint.variables.first, joint.variables.second)].emplace(key.begin()->second, i);
  }
  // Records follow the order of the dimension's values within each pair. A value with no joint for
  // the pair is neither counted nor reported.
  const std::vector<std::string> values = db.dimension_values(dimension);
  for (const auto& [a, b] : db.schema().joints) {
    auto it = by_pair.find(ordered(a, b));
    if (it == by_pair.end()) continue;
    for (const std::string& v : values) {
      auto found = it->second.find(v);
      if (found == it->second.end()) continue;
      // The joint is counted as tested before the empty check, as in scan_all_slices.
      report.pairs_tested += 1;
      const auto& joint = db.joint(found->second);
      if (joint.repr.total_count() == 0) continue;
      const JointTable t = joint_table(joint.repr);
      report.correlations.push_back(make_record(a, b, v, t));
    }
  }
}

}  // namespace

void rank_correlations(std::vector<VariablePairCorrelation>& records, uint64_t limit) {
  std::stable_sort(records.begin(), records.end(),
                   [](const VariablePairCorrelation& x, const VariablePairCorrelation& y) {
                     // Sorts by descending MI, with ties keeping scan order. A limit of 0 leaves
                     // nothing, and a limit at or above the size keeps every record.
                     return std::strong_order(x.mi, y.mi) > 0;
                   });
  if (limit < records.size()) records.resize(static_cast<size_t>(limit));
}

CorrelationReport discover_correlations(const QueryEngine&, const storage::Database& db,
                                        std::optional<std::string> over, uint64_t limit, uint64_t min_samples) {
  // Fails before any scan when no pair is declared, even if joints are stored.
  if (db.schema().joints.empty()) {
    throw EngineError("no joint distributions defined; call define_joint() first");
  }
  CorrelationReport report;
  if (over) {
    scan_dimension(db, *over, report);
  } else {
    scan_all_slices(db, report);
  }
  // Filtering before ranking makes limit count only records that pass. For example, with
  // min_samples 50 and limit 2, records with 40, 60 and 80 samples keep the two that pass.
  std::erase_if(report.correlations,
                [&](const VariablePairCorrelation& c) { return c.samples < min_samples; });
  rank_correlations(report.correlations, limit);
  report.over = std::move(over);
  return report;
}

PairwiseMatrix pairwise(const QueryEngine& engine, const storage::Database& db, std::string_view dimension,
                        std::string_view variable, Metric metric, uint64_t min_samples) {
  PairwiseMatrix out;
  const std::string dim(dimension);
  // Iterating the returned vector by reference lets each kept value be moved out of it.
  for (std::string& v : db.dimension_values(dimension)) {
    // A value without a distribution of the variable has 0 samples.
    uint64_t samples = 0;
    try {
      samples = resolve_distribution(db, variable, {{dim, v}}).dist.sample_count;
    } catch (const EngineError& e) {
      // Only a missing distribution counts as 0 samples; any other failure propagates.
      if (e.code() != ErrorCode::NotFound) throw;
    }
    // A value below min_samples is left out of values, samples and the matrix. With min_samples 0,
    // a value without a distribution is kept with 0 samples.
    if (samples < min_samples) continue;
    out.values.push_back(std::move(v));
    out.samples.push_back(samples);
  }
  const size_t n = out.values.size();
  // The diagonal stays 0. Only cells above the diagonal are computed, and each result is written
  // into both mirrored cells, so 4 values need 6 comparisons.
  out.matrix.assign(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const CompareResult r =
          execute_compare(db, *engine.cache, variable, {{dim, out.values[i]}}, {{dim, out.values[j]}});
      const double d = metric_value(metric, r);
      out.matrix[i][j] = d;
      out.matrix[j][i] = d;
    }
  }
  return out;
}

}  // namespace murv::query
