// Bucketing of date dimension values: a value that reads as a date becomes
// its day, ISO week, month or year; anything else is kept as it is.
//
// Accepted forms, surrounding spaces ignored: a date "YYYY-MM-DD" or
// "YYYY/MM/DD" (month and day of one or two digits), optionally followed by
// "T" or one space and a time "HH:MM" or "HH:MM:SS" with optional fractional
// seconds, optionally followed by a zone "Z", "+HH:MM", "-HH:MM", "+HHMM" or
// "+HH". A value is bucketed by the date as written (its local date): the
// zone is checked, never applied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murv::ingest {

// Whether the text is one of the accepted date forms.
bool is_date_text(std::string_view value);

// Granularities "daily" ("%Y-%m-%d"), "weekly" ("{iso year}-W{iso week:02}"),
// "monthly" ("%Y-%m") and "yearly" ("%Y"). No granularity, another
// granularity, or a value that is not a date leaves the value unchanged.
std::string normalize_dimension_value(std::string_view value, const std::optional<std::string>& granularity);

}  // namespace murv::ingest
