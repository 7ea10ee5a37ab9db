// Drift tracking: one variable over the buckets of a time dimension, each
// step compared with the one before and unusually large steps flagged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/schema.h"
#include "engine/query/compare.h"
#include "engine/query/result_types.h"
#include "engine/storage/database.h"

namespace murv::query {

// The dimension that holds time buckets unless a statement names another.
inline constexpr std::string_view kTimeDimension = "time";

// The time axis: `over` when given (it must be a dimension), else the
// dimension named "time", else the only dimension with a date granularity.
// Throws a Parse error naming the problem otherwise.
std::string time_dimension(const core::Schema& schema, const std::optional<std::string>& over);

struct TrackOptions {
  std::string time_dimension = std::string(kTimeDimension);
  // daily, weekly, monthly or yearly: stored buckets are summed into
  // buckets of this size. None keeps the stored buckets.
  std::optional<std::string> granularity;
};

// Buckets are the time values of the variable's distributions that match
// every other constraint (a constraint on the time dimension itself is not
// a filter), ascending byte order. Each bucket's distribution is the slice
// resolved like a comparison's (summed over every matching distribution
// and, with a granularity, over every stored bucket it gathers); its
// entropy and samples are reported, and drifts are the jsd of consecutive
// buckets. Throws when a stored time value does not fit the granularity.
TrackResult execute_track(const storage::Database& db, std::string_view variable, const Dimensions& dims,
                          const TrackOptions& options);

// Upper fence of the steps: q3 + 1.5 * iqr with q1 = sorted[n/4] and
// q3 = sorted[3n/4]; 3 * median when the iqr is below 1e-12. 0 when empty.
double drift_threshold(const std::vector<double>& drifts);

// "drift exceeded threshold {threshold, 4 decimals} (IQR-based)".
std::string drift_message(double threshold);

}  // namespace murv::query
