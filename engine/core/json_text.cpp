#include "engine/core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace murv::core {

void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  char buf[64];
  // Fast path, taken by most numbers: the shortest round-trip text is in
  // fixed notation exactly when that is shorter than scientific notation,
  // which rules out the forms below that write an exponent; it then reads
  // as the rules below write it.
  {
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, res.ptr - buf);
    if (text.find('e') == std::string_view::npos) {
      if (text.find('.') != std::string_view::npos) {
        out += text;
        return;
      }
      if (text.size() <= 16) {
        out += text;
        out += ".0";
        return;
      }
    }
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  // Digits and exponent are read in place: this runs once per number of
  // every row written to the raw record log.
  char digit_buf[32];
  size_t digit_count = 0;
  digit_buf[digit_count++] = sci[0];
  if (e > 1) {
    for (char c : sci.substr(2, e - 2)) digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  std::string_view exponent = sci.substr(e + 1);
  if (!exponent.empty() && exponent[0] == '+') exponent.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);
  // value = 0.digits * 10^kk, with `length` significant digits.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    append_i64(out, kk - 1);
  }
}

std::string json_double_text(double v) {
  std::string s;
  append_json_double(s, v);
  return s;
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace murv::core
