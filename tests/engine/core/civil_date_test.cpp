#include "engine/core/civil_date.h"

#include <gtest/gtest.h>

namespace murv::core {
namespace {

TEST(CivilDate, IsoWeeksAtYearEdges) {
  struct Case {
    int y, m, d;
    int64_t iso_year;
    int week;
  } cases[] = {
      {2019, 12, 30, 2020, 1},   // Monday of the week holding 2020's first Thursday
      {2020, 12, 31, 2020, 53},  // a 53-week year
      {2021, 1, 3, 2020, 53},    // a Sunday still in the previous ISO year
      {2021, 1, 4, 2021, 1},
      {2024, 2, 29, 2024, 9},
      {1969, 12, 31, 1970, 1},   // before the epoch
      {2026, 12, 13, 2026, 50},
  };
  for (const auto& c : cases) {
    int64_t year = 0;
    int week = 0;
    iso_week(c.y, c.m, c.d, year, week);
    EXPECT_EQ(year, c.iso_year) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(week, c.week) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(CivilDate, DaysRoundTrip) {
  for (int64_t z = -800000; z <= 800000; z += 997) {
    int64_t y;
    unsigned m, d;
    civil_from_days(z, y, m, d);
    EXPECT_EQ(days_from_civil(y, m, d), z) << z;
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(iso_weekday(1970, 1, 1), 4);
}

}  // namespace
}  // namespace murv::core
