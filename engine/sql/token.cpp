#include "engine/sql/token.h"

#include <array>

#include "engine/sql/utf8.h"

namespace murv::sql {

namespace {

constexpr std::array<std::string_view, 40> kKindNames = {
    "Compare",  "Between",   "And",          "Explain", "Vs",      "Track",
    "From",     "Granularity", "Show",       "At",      "Rank",    "By",
    "Over",     "Mi",        "Cmi",          "Given",   "Correlations",
    "Limit",    "Pairwise",  "On",           "Using",   "Nearest", "Stats",
    "Schema",   "Dimensions", "Entropy",     "Where",   "Top",     "Bottom",
    "Across",   "Export",    "As",           "Csv",     "Json",    "Ident",
    "DimRef",   "Number",    "Comma",        "Semicolon", "Eof",
};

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

std::string_view token_kind_name(TokenKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Ident: return a.text == b.text;
    case TokenKind::DimRef: return a.text == b.text && a.value == b.value;
    case TokenKind::Number: return a.number == b.number;
    default: return true;
  }
}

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

std::string debug_string(const Token& token) {
  std::string out(token_kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::Ident:
      out += "(" + debug_quote(token.text) + ")";
      break;
    case TokenKind::DimRef:
      out += "(" + debug_quote(token.text) + ", " + debug_quote(token.value) + ")";
      break;
    case TokenKind::Number:
      out += "(" + std::to_string(token.number) + ")";
      break;
    default:
      break;
  }
  return out;
}

}  // namespace murv::sql
