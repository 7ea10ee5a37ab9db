#include "engine/query/time_bucket.h"

#include <cstdint>
#include <cstdio>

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

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t year_of_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return yoe + era * 400 + (m <= 2);
}

std::string iso_week(int y, int m, int d) {
  const int64_t days = days_from_civil(y, m, d);
  const int64_t weekday = ((days % 7) + 7 + 3) % 7 + 1;  // Monday 1 .. Sunday 7
  const int64_t thursday = days - weekday + 4;
  const int64_t year = year_of_days(thursday);
  const int64_t week = (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-W%02lld", static_cast<long long>(year), static_cast<long long>(week));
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
