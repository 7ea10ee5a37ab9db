#include "engine/query/track.h"

#include <algorithm>
#include <compare>
#include <map>

#include "engine/core/number_text.h"
#include "engine/query/reference.h"

namespace murv::query {

double drift_threshold(const std::vector<double>& drifts) {
  if (drifts.empty()) return 0.0;
  std::vector<double> sorted = drifts;
  std::sort(sorted.begin(), sorted.end(),
            [](double x, double y) { return std::strong_order(x, y) < 0; });
  const size_t n = sorted.size();
  const double q1 = sorted[n / 4];
  const double q3 = sorted[3 * n / 4];
  const double iqr = q3 - q1;
  if (iqr < 1e-12) return 3.0 * sorted[n / 2];
  return q3 + 1.5 * iqr;
}

std::string drift_message(double threshold) {
  return "drift exceeded threshold " + core::fixed_decimals(threshold, 4) + " (IQR-based)";
}

TrackResult execute_track(const storage::Database& db, QueryCache& cache, std::string_view variable,
                          const Dimensions& dims, const std::optional<std::string>& lower,
                          const std::optional<std::string>& upper) {
  const std::string time_name(kTimeDimension);
  // time value -> the other dimensions of the last candidate with it.
  std::map<std::string, Dimensions> buckets;
  const auto& all = db.distributions();
  for (size_t pos : db.positions_of_variable(variable)) {
    const core::DimensionKey& key = all[pos].dimension_key;
    bool match = true;
    for (const auto& [name, value] : dims) {
      if (name == time_name) continue;
      auto it = key.find(name);
      if (it == key.end() || it->second != value) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    auto time = key.find(time_name);
    if (time == key.end()) continue;
    const std::string& t = time->second;
    if ((lower && t < *lower) || (upper && t > *upper)) continue;
    Dimensions others = key;
    others.erase(time_name);
    buckets.insert_or_assign(t, std::move(others));
  }

  TrackResult r;
  for (auto& [t, others] : buckets) {
    others[time_name] = t;
    if (const core::DistributionObject* d = db.find_distribution_by_reference(variable, others)) {
      r.times.push_back(t);
      r.entropies.push_back(d->entropy);
    }
  }

  Dimensions prev = dims;
  Dimensions cur = dims;
  for (size_t i = 1; i < r.times.size(); ++i) {
    prev[time_name] = r.times[i - 1];
    cur[time_name] = r.times[i];
    r.drifts.push_back(execute_compare(db, cache, variable, prev, cur).jsd);
  }

  if (r.drifts.empty()) return r;
  const double threshold = drift_threshold(r.drifts);
  for (size_t k = 0; k < r.drifts.size(); ++k) {
    if (r.drifts[k] > threshold && threshold > 0.0) {
      r.drift_events.push_back({r.times[k], r.times[k + 1], drift_message(threshold), r.drifts[k]});
    }
  }
  return r;
}

TrackResult track(const QueryEngine& engine, const storage::Database& db, std::string_view text,
                  const std::optional<std::string>& lower, const std::optional<std::string>& upper,
                  const std::optional<std::string>& /*granularity*/) {
  QueryReference ref = parse_reference(text);
  const std::string variable = choose_variable(db.schema(), {ref.variable});
  return execute_track(db, *engine.cache, variable, ref.dimensions, lower, upper);
}

}  // namespace murv::query
