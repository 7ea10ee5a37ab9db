/*
 * Names, compares and prints tokens for parser messages. A kind's name comes from a table indexed
 * by the enum's numeric value, so that table must follow TokenKind's declaration order.
 * debug_string adds the payload in quoted form, while written_form rebuilds what a user typed and
 * upper-cases keyword names.
 */
#include "engine/sql/token.h"

#include <array>

#include "engine/core/debug_text.h"

namespace murv::sql {

namespace {

// One entry per TokenKind, in declaration order; adding or reordering a kind without changing this
// table shifts every name after it.
constexpr std::array<std::string_view, 40> kKindNames = {
    "Compare",  "Between",   "And",          "Explain", "Vs",      "Track",
    "From",     "Granularity", "Show",       "At",      "Rank",    "By",
    "Over",     "Mi",        "Cmi",          "Given",   "Correlations",
    "Limit",    "Pairwise",  "On",           "Using",   "Nearest", "Stats",
    "Schema",   "Dimensions", "Entropy",     "Where",   "Top",     "Bottom",
    "Across",   "Export",    "As",           "Csv",     "Json",    "Ident",
    "DimRef",   "Number",    "Comma",        "Semicolon", "Eof",
};

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Ident: return a.text == b.text;
    case TokenKind::DimRef: return a.pairs == b.pairs;
    case TokenKind::Number: return a.number == b.number;
    // Kinds without payload compare equal by kind alone, so any text or number left in such a
    // token is ignored.
    default: return true;
  }
}

std::string debug_string(const Token& token) {
  std::string out(token_kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::Ident:
      out += "(" + core::debug_quote(token.text) + ")";
      break;
    case TokenKind::DimRef: {
      out += "(";
      for (std::size_t i = 0; i < token.pairs.size(); ++i) {
        if (i > 0) out += ", ";
        out += core::debug_quote(token.pairs[i].dimension) + ", " + core::debug_quote(token.pairs[i].value);
      }
      out += ")";
      break;
    }
    case TokenKind::Number:
      out += "(" + std::to_string(token.number) + ")";
      break;
    default:
      break;
  }
  return out;
}

std::string written_form(const Token& token) {
  switch (token.kind) {
    case TokenKind::Ident:
      return token.text;
    case TokenKind::DimRef: {
      std::string out;
      for (std::size_t i = 0; i < token.pairs.size(); ++i) {
        if (i > 0) out += '/';
        // Pairs are rejoined with ':' and '/', e.g. the pairs (region, EU) and (channel, web) give
        // "region:EU/channel:web"; quotes are not restored.
        out += token.pairs[i].dimension + ":" + token.pairs[i].value;
      }
      return out;
    }
    case TokenKind::Number:
      return std::to_string(token.number);
    case TokenKind::Comma:
      return ",";
    case TokenKind::Semicolon:
      return ";";
    case TokenKind::Eof:
      return "end of statement";
    default: {
      std::string out(token_kind_name(token.kind));
      // Kind names are mixed case, so ASCII upper-casing gives the keyword as typed: "Granularity"
      // becomes "GRANULARITY".
      for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      return out;
    }
  }
}

}  // namespace murv::sql
