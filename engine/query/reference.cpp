/*
 * Parses slice references and formats dimension maps for messages. A blank check decodes the text
 * as UTF-8 and tests each code point for white space. Formatting quotes every key and value and
 * escapes quotes, backslashes and control characters.
 */
#include "engine/query/reference.h"

#include <cstdint>

#include "engine/core/error.h"

namespace murv::query {

namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at s[i]; advances i. Invalid bytes decode as
// U+FFFD one byte at a time (never white space, so they make a text
// non-blank).
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4; a
  // continuation byte or any other lead gives 0, an invalid start.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is treated as invalid too.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the offending byte starts the next decode.
      ++i;
      return 0xFFFD;
    }
    // E.g. C3 A9: the lead byte gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is U+00E9.
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

void append_debug_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  auto append_unicode = [&](uint32_t c) {
    out += "\\u{";
    std::string digits;
    do {
      digits.insert(digits.begin(), kHex[c & 0xF]);
      c >>= 4;
    } while (c != 0);
    out += digits;
    out += '}';
  };
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_unicode(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      append_unicode(static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      // All other bytes, including the rest of multi-byte UTF-8, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

QueryReference parse_reference(std::string_view text) {
  if (is_blank(text)) throw EngineError("reference cannot be empty");
  QueryReference ref;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    const std::string_view segment =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const size_t colon = segment.find(':');
    // An empty segment, such as the one after a trailing "/", has no colon and throws here.
    if (colon == std::string_view::npos) {
      throw EngineError("invalid reference segment '" + std::string(segment) + "'");
    }
    std::string_view key = segment.substr(0, colon);
    // Only the first colon splits, so time:12:30 gives key time and value 12:30.
    std::string value(segment.substr(colon + 1));
    if (key == "variable") {
      ref.variable = std::move(value);
    } else {
      ref.dimensions.insert_or_assign(std::string(key), std::move(value));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ref;
}

std::string debug_map(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    // E.g. {region: EU} prints as {"region": "EU"}.
    append_debug_string(out, key);
    out += ": ";
    append_debug_string(out, value);
  }
  out += '}';
  return out;
}

}  // namespace murv::query
