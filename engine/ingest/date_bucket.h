// Bucketing of date dimension values: a value that reads as a date
// ("2024-03-07") or a date-time ("2024-03-07T08:30:00") becomes its day,
// ISO week, month or year; anything else is kept as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murv::ingest {

// Granularities "daily" ("%Y-%m-%d"), "weekly" ("{iso year}-W{iso week:02}"),
// "monthly" ("%Y-%m") and "yearly" ("%Y"). No granularity, another
// granularity, or a value that is not a date leaves the value unchanged.
std::string normalize_dimension_value(std::string_view value, const std::optional<std::string>& granularity);

}  // namespace murv::ingest
