/*
 * Produces a drift track for one variable. The time axis is picked from the schema, and matching
 * stored distributions are grouped into time buckets, coarsened when asked. Each bucket is summed
 * and measured, and neighbouring buckets are compared by JSD. The steps are then screened against
 * an interquartile fence, and any step above it becomes a drift event.
 */
#include "engine/query/track.h"

#include <algorithm>
#include <compare>
#include <map>
#include <set>

#include "engine/core/error.h"
#include "engine/core/number_text.h"
#include "engine/math/entropy.h"
#include "engine/query/alignment.h"
#include "engine/query/planner.h"
#include "engine/query/time_bucket.h"

namespace murv::query {

double drift_threshold(const std::vector<double>& drifts) {
  if (drifts.empty()) return 0.0;
  std::vector<double> sorted = drifts;
  // strong_order gives a total order over doubles, so any NaN steps sort to a fixed end instead of
  // upsetting the sort.
  std::sort(sorted.begin(), sorted.end(),
            [](double x, double y) { return std::strong_order(x, y) < 0; });
  const size_t n = sorted.size();
  // Example: the sorted drifts 0.01, 0.02, 0.02, 0.03, 0.30 give n 5, q1 = sorted[1] = 0.02 and q3
  // = sorted[3] = 0.03. The iqr is 0.01 and the fence is 0.045, so only the 0.30 step is above it.
  const double q1 = sorted[n / 4];
  const double q3 = sorted[3 * n / 4];
  const double iqr = q3 - q1;
  // When most steps are equal the spread vanishes, so the fence falls back to three times the
  // median step sorted[n/2]; this is 0 when that median is 0.
  if (iqr < 1e-12) return 3.0 * sorted[n / 2];
  return q3 + 1.5 * iqr;
}

std::string drift_message(double threshold) {
  return "drift exceeded threshold " + core::fixed_decimals(threshold, 4) + " (IQR-based)";
}

std::string time_dimension(const core::Schema& schema, const std::optional<std::string>& over) {
  const auto& dims = schema.dimensions;
  if (over) {
    for (const auto& d : dims) {
      if (d.name == *over) return d.name;
    }
    throw EngineError(ErrorCode::Parse, "unknown dimension '" + *over + "'");
  }
  for (const auto& d : dims) {
    if (d.name == kTimeDimension) return d.name;
  }
  const core::DimensionDefinition* dated = nullptr;
  size_t count = 0;
  for (const auto& d : dims) {
    if (d.granularity && is_granularity(*d.granularity)) {
      dated = &d;
      ++count;
    }
  }
  if (count == 1) return dated->name;
  throw EngineError(ErrorCode::Parse,
                    count == 0 ? "no time dimension: name one with TRACK ... OVER dimension"
                               : "more than one date dimension: name one with TRACK ... OVER dimension");
}

TrackResult execute_track(const storage::Database& db, std::string_view variable, const Dimensions& dims,
                          const TrackOptions& options) {
  const std::string& time_name = options.time_dimension;
  Dimensions others = dims;
  others.erase(time_name);
  // bucket -> the stored time values it gathers.
  std::map<std::string, std::set<std::string>> buckets;
  for (size_t pos : db.positions_of_variable(variable)) {
    const core::DimensionKey& key = db.distribution_at(pos).dimension_key;
    auto time = key.find(time_name);
    // Distributions with no value on the time dimension have no place on the axis.
    if (time == key.end()) continue;
    const bool match = std::all_of(others.begin(), others.end(), [&](const auto& pair) {
      auto it = key.find(pair.first);
      return it != key.end() && it->second == pair.second;
    });
    if (!match) continue;
    std::string bucket = time->second;
    if (options.granularity) {
      std::optional<std::string> coarse = coarsen_bucket(time->second, *options.granularity);
      if (!coarse) {
        throw EngineError(ErrorCode::InvalidArgument, "cannot put time value '" + time->second + "' into a " +
                                                          *options.granularity + " bucket");
      }
      bucket = std::move(*coarse);
    }
    // The set holds each stored time value once per bucket, so a value carried by several
    // positions is resolved, and summed, only once.
    buckets[bucket].insert(time->second);
  }

  TrackResult r;
  std::vector<core::DistributionRepr> reprs;
  for (const auto& [bucket, values] : buckets) {
    std::optional<core::DistributionRepr> sum;
    for (const std::string& t : values) {
      // Each stored time value is resolved as its own slice (the other constraints plus that
      // time), then added into its bucket's sum.
      Dimensions slice = others;
      slice[time_name] = t;
      const ResolvedDistribution d = resolve_distribution(db, variable, slice);
      if (!sum) {
        sum = d.dist.repr;
      } else {
        add_repr(*sum, d.dist.repr);
      }
    }
    // sum is set here because every bucket entered the map with at least one value.
    const uint64_t total = sum->total_count();
    r.times.push_back(bucket);
    r.entropies.push_back(math::entropy(compared_counts(*sum), total));
    r.samples.push_back(total);
    reprs.push_back(std::move(*sum));
  }
  // drifts[i] is the step from bucket i to bucket i+1, so there is one fewer drift than buckets.
  for (size_t i = 1; i < reprs.size(); ++i) r.drifts.push_back(compare_reprs(reprs[i - 1], reprs[i]).jsd);

  if (r.drifts.empty()) return r;
  const double threshold = drift_threshold(r.drifts);
  for (size_t k = 0; k < r.drifts.size(); ++k) {
    // A zero threshold flags nothing, so a flat track whose median step is 0 reports no events.
    if (r.drifts[k] > threshold && threshold > 0.0) {
      r.drift_events.push_back({r.times[k], r.times[k + 1], drift_message(threshold), r.drifts[k]});
    }
  }
  return r;
}

}  // namespace murv::query
