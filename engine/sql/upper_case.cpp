/*
 * Upper-cases names one character at a time: each well-formed UTF-8 sequence is decoded, mapped
 * through a fixed set of single-character cases plus the two-character "ß", and re-encoded, while
 * undecodable bytes are copied one by one. equals_ascii_ci compares bytes, folding only A to Z.
 */
#include "engine/sql/upper_case.h"

#include "engine/core/utf8.h"

namespace murv::sql {

namespace {

// Encodes in one to four bytes by code point size, e.g. 0x39C becomes the two bytes 0xCE 0x9C.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The single upper-case character of `cp` in the covered blocks, or `cp`.
char32_t upper_of(char32_t cp) {
  // E.g. 'a' (0x61) becomes 'A' (0x41); a code point outside every listed range is returned as is.
  if (cp >= U'a' && cp <= U'z') return cp - 0x20;
  if (cp == 0xB5) return 0x39C;                                     // micro sign -> capital mu
  // Leaving out 0xF7 keeps the division sign from turning into the multiplication sign at 0xD7.
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 0x20;  // Latin-1 letters
  if (cp == 0xFF) return 0x178;
  if (cp == 0x3C2) return 0x3A3;  // final sigma
  if (cp >= 0x3B1 && cp <= 0x3CB) return cp - 0x20;
  if (cp == 0x3AC) return 0x386;
  if (cp >= 0x3AD && cp <= 0x3AF) return cp - 0x25;
  if (cp == 0x3CC) return 0x38C;
  if (cp == 0x3CD || cp == 0x3CE) return cp - 0x3F;
  if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;  // Cyrillic а..я
  if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;  // Cyrillic ѐ..џ
  return cp;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = core::decode_utf8(text, i, &cp);
    // A byte that starts no valid sequence is copied alone, and decoding resumes at the next byte.
    if (len == 0) {
      out += text[i++];
      continue;
    }
    i += len;
    // Handled here because it grows to two characters, which upper_of's one-to-one result cannot
    // express.
    if (cp == 0xDF) {
      out += "SS";
    } else {
      append_utf8(out, upper_of(cp));
    }
  }
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Texts of different byte lengths are never equal, and non-ASCII bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace murv::sql
