// Drift tracking: one variable over the values of the "time" dimension, each
// step compared with the one before and unusually large steps flagged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query/cache.h"
#include "engine/query/compare.h"
#include "engine/query/query_engine.h"
#include "engine/query/result_types.h"
#include "engine/storage/database.h"

namespace murv::query {

// The dimension that holds time buckets.
inline constexpr std::string_view kTimeDimension = "time";

// The variable is the reference's, else the schema's first. `granularity`
// is accepted and not used: buckets are the stored "time" values.
TrackResult track(const QueryEngine& engine, const storage::Database& db, std::string_view text,
                  const std::optional<std::string>& lower = std::nullopt,
                  const std::optional<std::string>& upper = std::nullopt,
                  const std::optional<std::string>& granularity = std::nullopt);

// Buckets are the "time" values (inclusive byte-wise bounds) of the
// variable's distributions that match every non-time constraint; drifts are
// the jsd of consecutive buckets, compared through the cache.
TrackResult execute_track(const storage::Database& db, QueryCache& cache, std::string_view variable,
                          const Dimensions& dims, const std::optional<std::string>& lower = std::nullopt,
                          const std::optional<std::string>& upper = std::nullopt);

// Upper fence of the steps: q3 + 1.5 * iqr with q1 = sorted[n/4] and
// q3 = sorted[3n/4]; 3 * median when the iqr is below 1e-12. 0 when empty.
double drift_threshold(const std::vector<double>& drifts);

// "drift exceeded threshold {threshold, 4 decimals} (IQR-based)".
std::string drift_message(double threshold);

}  // namespace murv::query
