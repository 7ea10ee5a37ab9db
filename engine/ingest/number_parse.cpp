#include "engine/ingest/number_parse.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace murv::ingest {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a well-formed decimal text (no sign) that std::from_chars found out
// of range lies above the double range (true) or below it (false): decided by
// the decimal exponent of its first significant digit.
bool overflows(std::string_view digits) {
  long long lead = 0;  // position of the first significant digit, relative to the point
  bool seen_point = false, seen_significant = false;
  long long int_digits = 0, frac_zeros = 0;
  size_t i = 0;
  for (; i < digits.size() && digits[i] != 'e' && digits[i] != 'E'; ++i) {
    char c = digits[i];
    if (c == '.') {
      seen_point = true;
    } else if (!seen_significant && c == '0') {
      if (seen_point) ++frac_zeros;
    } else {
      if (!seen_significant && seen_point) lead = -(frac_zeros + 1);
      seen_significant = true;
      if (!seen_point) ++int_digits;
    }
  }
  if (int_digits > 0) lead = int_digits - 1;
  long long exp = 0;
  if (i < digits.size()) {
    ++i;
    bool negative = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
    for (; i < digits.size(); ++i) {
      if (exp < 1'000'000'000'000LL) exp = exp * 10 + (digits[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp >= 0;
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (!is_digit(body[0]) && body[0] != '.') {
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    return std::nullopt;
  }
  // from_chars reads digits, an optional fraction and an optional exponent;
  // it rejects a sign here (already taken) and never reads hex in this mode.
  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    value = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace murv::ingest
