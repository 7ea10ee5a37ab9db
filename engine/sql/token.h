// The words of the statement language. A statement is a flat sequence of
// tokens ending with Eof; Ident, DimRef and Number carry a payload.
// Words that only some statements use (TEST, WITH, TESTS, MIN, SAMPLES)
// stay identifiers, so they remain usable as names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/dim_ref.h"

namespace murv::sql {

// Declaration order is fixed: keywords first (Compare .. Json), then the
// payload kinds and the punctuation.
enum class TokenKind : std::uint8_t {
  Compare,
  Between,
  And,
  Explain,
  Vs,
  Track,
  From,
  Granularity,
  Show,
  At,
  Rank,
  By,
  Over,
  Mi,
  Cmi,
  Given,
  Correlations,
  Limit,
  Pairwise,
  On,
  Using,
  Nearest,
  Stats,
  Schema,
  Dimensions,
  Entropy,
  Where,
  Top,
  Bottom,
  Across,
  Export,
  As,
  Csv,
  Json,
  Ident,
  DimRef,
  Number,
  Comma,
  Semicolon,
  Eof,
};

// The variant name: "Compare", "Ident", "Eof".
std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;          // Ident: the word, quotes removed.
  SliceRef pairs;            // DimRef: the pairs, in written order (at least one).
  std::uint64_t number = 0;  // Number: the value.

  // A token without payload (any kind but Ident, DimRef and Number).
  static Token of(TokenKind kind) { return Token{kind, {}, {}, 0}; }
  static Token ident(std::string text) {
    return Token{TokenKind::Ident, std::move(text), {}, 0};
  }
  static Token dim_ref(std::string dimension, std::string value) {
    return Token{TokenKind::DimRef, {}, {DimRef{std::move(dimension), std::move(value)}}, 0};
  }
  static Token slice(SliceRef pairs) { return Token{TokenKind::DimRef, {}, std::move(pairs), 0}; }
  static Token num(std::uint64_t n) { return Token{TokenKind::Number, {}, {}, n}; }

  // Same kind and, for Ident, DimRef and Number, the same payload.
  friend bool operator==(const Token& a, const Token& b);
};

// Debug form used in parser messages: Compare, Ident("abc"),
// DimRef("region", "EU"), DimRef("region", "EU", "channel", "web"),
// Number(42).
std::string debug_string(const Token& token);

// The token as a user would have written it, for "unexpected ..." messages:
// keywords upper case, names and values as written, quotes removed.
std::string written_form(const Token& token);

}  // namespace murv::sql
