/*
 * Builds the quoted debug text by walking the input one UTF-8 sequence at a time. decode_utf8
 * returns the length of the sequence at i. A zero length marks a single byte that is written as
 * \xHH, and the walk then moves on by one byte.
 */
#include "engine/core/debug_text.h"

#include <cstdint>

#include "engine/core/utf8.h"

namespace murv::core {

namespace {

// Writes v in lowercase hex with no leading zeros, filling buf from the low digit and emptying it
// backwards; 0x9F gives "9f" and 0 gives "0", and eight slots hold all 32 bits.
void append_hex(std::string& out, std::uint32_t v) {
  static const char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  static const char kHexUpper[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(text, i, &cp);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0xF]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(cp));
          out.push_back('}');
        } else {
          out.append(text, i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace murv::core
