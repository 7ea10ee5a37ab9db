// Recursive-descent parser from tokens to one Statement. The first token
// selects the statement kind; a token left after a complete statement is an
// error ("unexpected 'WERE' after the statement"), as is an optional clause
// given twice. Every failure throws a SyntaxError naming what was expected
// and the token found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/statement.h"
#include "engine/sql/syntax_error.h"
#include "engine/sql/token.h"

namespace murv::sql {

// EXPORT statements nest at most this deep; deeper input fails with
// "statement nested too deeply" instead of exhausting the stack.
inline constexpr int kMaxExportNesting = 64;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);

  // Reads one statement starting at the current position; tokens may follow.
  Statement parse();
  // Reads one statement that must be the whole input.
  Statement parse_all();

  // Each of these takes the next token, advancing whether or not it matches.
  std::string expect_ident();                // "expected identifier, got {}"
  void expect_token(const Token& expected);  // "expected {}, got {}"
  SliceRef expect_dim_ref();                 // "expected dimension:value, got {}"

  // [WHERE pair {AND pair}]; takes nothing and returns no pairs without WHERE.
  std::vector<DimRef> parse_where_clause();

  // USING name: "unknown metric '{}'; supported: jsd, psi, hellinger,
  // wasserstein" for any other name (ASCII case-insensitive).
  query::Metric parse_metric();

  std::size_t position() const { return position_; }

 private:
  // The next token without taking it; Eof at or past the end.
  const Token& peek() const;
  Token next();
  bool peek_is(TokenKind kind) const { return peek().kind == kind; }
  void expect_keyword(TokenKind kind) { expect_token(Token::of(kind)); }
  // The next token must be a Number, else fails with `message`.
  std::uint64_t expect_number(const char* message);
  // Whether the next token is the identifier `word` (ASCII case-insensitive);
  // words some statements use are not reserved.
  bool peek_word(std::string_view word) const;
  // MIN SAMPLES n when the next token is MIN; `seen` guards repetition.
  bool parse_min_samples(std::uint64_t& out, bool& seen);

  Statement parse_compare();
  Statement parse_show();
  Statement parse_correlations();
  Statement parse_nearest();
  Statement parse_test();
  Statement parse_track();
  Statement parse_pairwise();
  Statement parse_export();

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  int export_depth_ = 0;
};

// Tokenizes and parses `text`. Throws SyntaxError with the tokenizer's or the
// parser's plain message.
Statement parse(std::string_view text);

}  // namespace murv::sql
