// Time buckets as stored by date dimensions, and their coarsening: daily
// "YYYY-MM-DD", weekly "YYYY-Www" (ISO year and week), monthly "YYYY-MM",
// yearly "YYYY".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murv::query {

// Whether `name` is one of daily, weekly, monthly, yearly.
bool is_granularity(std::string_view name);

// The bucket of `granularity` that holds the stored bucket `value`: a day
// goes into its ISO week, month and year; a month into its year; a week
// into its ISO year; any bucket into itself. None when `value` is not a
// bucket text or is coarser than the granularity (a month has no week).
std::optional<std::string> coarsen_bucket(std::string_view value, std::string_view granularity);

}  // namespace murv::query
