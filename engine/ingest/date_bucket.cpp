#include "engine/ingest/date_bucket.h"

#include <cstdio>

#include "engine/core/civil_date.h"

namespace murv::ingest {

namespace {

struct Date {
  int year, month, day;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads between min_digits and max_digits decimal digits at `pos`.
bool read_number(std::string_view s, size_t& pos, int min_digits, int max_digits, int& out) {
  int n = 0;
  int value = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  out = value;
  return n >= min_digits;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// "%Y-%m-%d" or "%Y/%m/%d" (one separator throughout) with a four-digit
// year and one- or two-digit month and day.
bool parse_date_part(std::string_view s, size_t& pos, Date& d) {
  if (!read_number(s, pos, 4, 4, d.year) || pos >= s.size()) return false;
  const char sep = s[pos];
  if (sep != '-' && sep != '/') return false;
  ++pos;
  return read_number(s, pos, 1, 2, d.month) && expect(s, pos, sep) && read_number(s, pos, 1, 2, d.day) &&
         d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

// "HH:MM" or "HH:MM:SS", seconds with an optional fraction.
bool parse_time_part(std::string_view s, size_t& pos) {
  int h, m, sec = 0;
  if (!read_number(s, pos, 1, 2, h) || !expect(s, pos, ':') || !read_number(s, pos, 2, 2, m)) return false;
  if (expect(s, pos, ':')) {
    if (!read_number(s, pos, 2, 2, sec)) return false;
    if (expect(s, pos, '.')) {
      size_t digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos, ++digits;
      if (digits == 0) return false;
    }
  }
  return h <= 23 && m <= 59 && sec <= 60;
}

// "Z", or "+HH:MM" / "-HH:MM" (also without the colon, or hours only).
bool parse_zone(std::string_view s, size_t& pos) {
  if (expect(s, pos, 'Z')) return true;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  ++pos;
  int h, m = 0;
  if (!read_number(s, pos, 2, 2, h)) return false;
  if (expect(s, pos, ':')) {
    if (!read_number(s, pos, 2, 2, m)) return false;
  } else if (pos < s.size()) {
    if (!read_number(s, pos, 2, 2, m)) return false;
  }
  return h <= 23 && m <= 59;
}

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text (surrounding spaces aside) as a date, optionally followed
// by a time after "T" or one space, optionally followed by a zone. The date
// is the one written: a zone never moves it.
std::optional<Date> parse_date(std::string_view text) {
  const std::string_view s = trim_ascii_space(text);
  Date d{};
  size_t pos = 0;
  if (!parse_date_part(s, pos, d)) return std::nullopt;
  if (pos == s.size()) return d;
  if (!expect(s, pos, 'T') && !expect(s, pos, ' ')) return std::nullopt;
  if (!parse_time_part(s, pos)) return std::nullopt;
  if (pos == s.size()) return d;
  if (!parse_zone(s, pos) || pos != s.size()) return std::nullopt;
  return d;
}

void iso_week(const Date& d, int& iso_year, int& week) {
  int64_t year = 0;
  core::iso_week(d.year, d.month, d.day, year, week);
  iso_year = static_cast<int>(year);
}

}  // namespace

bool is_date_text(std::string_view value) { return parse_date(value).has_value(); }

std::string normalize_dimension_value(std::string_view value, const std::optional<std::string>& granularity) {
  if (!granularity) return std::string(value);
  const std::string& g = *granularity;
  if (g != "daily" && g != "weekly" && g != "monthly" && g != "yearly") return std::string(value);
  auto d = parse_date(value);
  if (!d) return std::string(value);
  char buf[32];
  if (g == "daily") {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d->year, d->month, d->day);
  } else if (g == "monthly") {
    std::snprintf(buf, sizeof buf, "%04d-%02d", d->year, d->month);
  } else if (g == "yearly") {
    std::snprintf(buf, sizeof buf, "%04d", d->year);
  } else {
    int year, week;
    iso_week(*d, year, week);
    std::snprintf(buf, sizeof buf, "%d-W%02d", year, week);
  }
  return buf;
}

}  // namespace murv::ingest
