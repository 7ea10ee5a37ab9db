/*
 * Recognises a stored time bucket by its length and separators, and maps it to a coarser
 * granularity. A bucket is turned into a level, then either its text is truncated or, for a day
 * into a week, its ISO week is computed through core::iso_week. Granularity names resolve through
 * level_of, which both is_granularity and coarsen_bucket share.
 */
#include "engine/query/time_bucket.h"

#include <cstdint>
#include <cstdio>

#include "engine/core/civil_date.h"

namespace murv::query {

namespace {

enum class Level { Daily, Weekly, Monthly, Yearly };

std::optional<Level> level_of(std::string_view name) {
  if (name == "daily") return Level::Daily;
  if (name == "weekly") return Level::Weekly;
  if (name == "monthly") return Level::Monthly;
  if (name == "yearly") return Level::Yearly;
  return std::nullopt;
}

// Reads exactly n decimal digits from pos into *out, and returns false, leaving *out untouched,
// when the text is too short or holds a non-digit. Example: "2024-03" at pos 5 with n 2 gives 3.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::string iso_week(int y, int m, int d) {
  int64_t year = 0;
  int week = 0;
  core::iso_week(y, m, d, year, week);
  char buf[32];
  // Pads the year to at least four digits and the week to two, so year 2020 and week 5 give
  // "2020-W05".
  std::snprintf(buf, sizeof buf, "%04lld-W%02d", static_cast<long long>(year), week);
  return buf;
}

}  // namespace

bool is_granularity(std::string_view name) { return level_of(name).has_value(); }

std::optional<std::string> coarsen_bucket(std::string_view value, std::string_view granularity) {
  const std::optional<Level> target = level_of(granularity);
  if (!target) return std::nullopt;
  int y = 0, m = 0, d = 0, w = 0;
  if (!digits(value, 0, 4, &y)) return std::nullopt;
  Level level;
  if (value.size() == 4) {
    level = Level::Yearly;
  } else if (value.size() == 7 && value[4] == '-' && digits(value, 5, 2, &m) && m >= 1 && m <= 12) {
    level = Level::Monthly;
  } else if (value.size() == 8 && value[4] == '-' && value[5] == 'W' && digits(value, 6, 2, &w)) {
    level = Level::Weekly;
  } else if (value.size() == 10 && value[4] == '-' && value[7] == '-' && digits(value, 5, 2, &m) &&
             digits(value, 8, 2, &d) && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
    level = Level::Daily;
  } else {
    return std::nullopt;
  }
  if (level == *target) return std::string(value);
  switch (*target) {
    case Level::Yearly:
      // From a week this keeps the ISO year it was stored with, which can differ from the calendar
      // year of some of its days.
      return std::string(value.substr(0, 4));
    case Level::Monthly:
      if (level == Level::Daily) return std::string(value.substr(0, 7));
      return std::nullopt;
    case Level::Weekly:
      if (level == Level::Daily) return iso_week(y, m, d);
      return std::nullopt;
    case Level::Daily:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace murv::query
