// Calendar arithmetic on proleptic Gregorian dates, shared by date bucketing
// at ingestion, Arrow date columns and TRACK's re-bucketing, so that every
// layer agrees on days and ISO weeks.
#pragma once

#include <cstdint>

namespace murv::core {

// Days since 1970-01-01 of year y, month m (1-12), day d.
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date `z` days after 1970-01-01 (negative: before).
constexpr void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// ISO weekday: Monday = 1 ... Sunday = 7 (1970-01-01 was a Thursday).
constexpr int iso_weekday(int64_t y, int64_t m, int64_t d) {
  const int64_t days = days_from_civil(y, m, d);
  return static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;
}

// ISO 8601 week-numbering year and week of a date: the week belongs to the
// year that holds its Thursday.
constexpr void iso_week(int64_t y, int64_t m, int64_t d, int64_t& iso_year, int& week) {
  const int64_t days = days_from_civil(y, m, d);
  const int64_t thursday = days - iso_weekday(y, m, d) + 4;
  int64_t ty;
  unsigned tm, td;
  civil_from_days(thursday, ty, tm, td);
  iso_year = ty;
  week = static_cast<int>((thursday - days_from_civil(ty, 1, 1)) / 7 + 1);
}

}  // namespace murv::core
