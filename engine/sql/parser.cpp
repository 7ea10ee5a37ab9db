/*
 * Turns the token vector into one Statement by recursive descent, with position_ as the only
 * cursor. peek answers a shared Eof token at or past the end, so lookahead beyond the last token
 * sees Eof instead of reading out of range. parse dispatches on the first token; each statement
 * reads its required parts with the expect_ helpers and its optional clauses in a loop that stops
 * at the first token no clause claims. That token stays in place, and parse_all rejects anything
 * but Eof there. EXPORT recurses into parse, bounded by export_depth_.
 */
#include "engine/sql/parser.h"

#include <utility>

#include "engine/sql/tokenizer.h"
#include "engine/sql/upper_case.h"

namespace murv::sql {

namespace {

// A static Eof lets peek return a reference even past the end of the tokens.
const Token kEof = Token::of(TokenKind::Eof);

// Marked noreturn so helpers such as parse_metric may end in a fail call without a return
// statement.
[[noreturn]] void fail(std::string message) { throw SyntaxError(std::move(message)); }

// Guards an optional clause against being written twice.
void once(bool& seen, const char* clause) {
  if (seen) fail(std::string(clause) + " given twice");
  seen = true;
}

}  // namespace

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

const Token& Parser::peek() const {
  return position_ < tokens_.size() ? tokens_[position_] : kEof;
}

// The position advances even past the end; peek then keeps yielding Eof, so repeated calls there
// are harmless.
Token Parser::next() {
  Token t = peek();
  ++position_;
  return t;
}

bool Parser::peek_word(std::string_view word) const {
  return peek_is(TokenKind::Ident) && equals_ascii_ci(peek().text, word);
}

std::string Parser::expect_ident() {
  Token t = next();
  if (t.kind != TokenKind::Ident) fail("expected identifier, got " + debug_string(t));
  return std::move(t.text);
}

void Parser::expect_token(const Token& expected) {
  const Token t = next();
  // Keyword checks come through here with Token::of(kind), compared by Token equality.
  if (!(t == expected)) {
    fail("expected " + debug_string(expected) + ", got " + debug_string(t));
  }
}

SliceRef Parser::expect_dim_ref() {
  Token t = next();
  if (t.kind != TokenKind::DimRef) fail("expected dimension:value, got " + debug_string(t));
  return std::move(t.pairs);
}

std::uint64_t Parser::expect_number(const char* message) {
  if (!peek_is(TokenKind::Number)) fail(message);
  return next().number;
}

// One dimension token may carry several pairs; all are flattened in written order, so WHERE a:1
// AND b:2 gives a:1 then b:2.
std::vector<DimRef> Parser::parse_where_clause() {
  std::vector<DimRef> pairs;
  if (!peek_is(TokenKind::Where)) return pairs;
  next();
  for (;;) {
    SliceRef more = expect_dim_ref();
    pairs.insert(pairs.end(), more.begin(), more.end());
    if (!peek_is(TokenKind::And)) return pairs;
    next();
  }
}

// The name is compared ASCII case-insensitively with each of the four metric names; anything else
// fails with the supported list.
query::Metric Parser::parse_metric() {
  const std::string name = expect_ident();
  for (query::Metric m : {query::Metric::Jsd, query::Metric::Psi, query::Metric::Hellinger,
                          query::Metric::Wasserstein}) {
    if (equals_ascii_ci(name, query::metric_name(m))) return m;
  }
  fail("unknown metric '" + name + "'; supported: " + std::string(query::kMetricNames));
}

// Returns false without taking a token when MIN is absent, which is how the clause loops end. once
// runs after MIN SAMPLES is read, so a second MIN SAMPLES in a loop fails as given twice.
bool Parser::parse_min_samples(std::uint64_t& out, bool& seen) {
  if (!peek_word("MIN")) return false;
  next();
  if (!peek_word("SAMPLES")) fail("expected SAMPLES after MIN, got " + debug_string(peek()));
  next();
  once(seen, "MIN SAMPLES");
  out = expect_number("expected number after MIN SAMPLES");
  return true;
}

Statement Parser::parse_all() {
  Statement s = parse();
  // Leftover tokens are reported in their written form.
  if (!peek_is(TokenKind::Eof)) fail("unexpected '" + written_form(peek()) + "' after the statement");
  return s;
}

Statement Parser::parse() {
  // The first token is always taken; STATS and SCHEMA read nothing further.
  const Token first = next();
  switch (first.kind) {
    case TokenKind::Compare:
      return parse_compare();
    // WITH and TESTS are plain identifiers matched by peek_word, not reserved keywords.
    case TokenKind::Explain: {
      Statement::Explain s;
      s.a = expect_dim_ref();
      expect_keyword(TokenKind::Vs);
      s.b = expect_dim_ref();
      if (peek_word("WITH")) {
        next();
        if (!peek_word("TESTS")) fail("expected TESTS after WITH, got " + debug_string(peek()));
        next();
        s.with_tests = true;
      }
      return {std::move(s)};
    }
    case TokenKind::Track:
      return parse_track();
    case TokenKind::Show:
      return parse_show();
    case TokenKind::Rank: {
      Statement::Rank s;
      s.variable = expect_ident();
      expect_keyword(TokenKind::By);
      expect_keyword(TokenKind::Entropy);
      expect_keyword(TokenKind::Over);
      s.dimension = expect_ident();
      s.filters = parse_where_clause();
      bool seen = false;
      // A single call with a fresh flag: a second MIN SAMPLES is left for parse_all to reject as a
      // trailing token.
      parse_min_samples(s.min_samples, seen);
      return {std::move(s)};
    }
    case TokenKind::Mi: {
      Statement::Mi s;
      s.variable_a = expect_ident();
      // The comma is optional: both MI x, y and MI x y are read.
      if (peek_is(TokenKind::Comma)) next();
      s.variable_b = expect_ident();
      expect_keyword(TokenKind::At);
      s.at = expect_dim_ref();
      return {std::move(s)};
    }
    case TokenKind::Cmi: {
      Statement::Cmi s;
      s.variable_a = expect_ident();
      if (peek_is(TokenKind::Comma)) next();
      s.variable_b = expect_ident();
      expect_keyword(TokenKind::Given);
      s.given = expect_ident();
      return {std::move(s)};
    }
    case TokenKind::Correlations:
      return parse_correlations();
    case TokenKind::Pairwise:
      return parse_pairwise();
    case TokenKind::Nearest:
      return parse_nearest();
    case TokenKind::Export:
      return parse_export();
    case TokenKind::Stats:
      return {Statement::Stats{}};
    case TokenKind::Schema:
      return {Statement::Schema{}};
    case TokenKind::Dimensions: {
      Statement::Dimensions s;
      // The dimension name is taken only when the next token is an identifier.
      if (peek_is(TokenKind::Ident)) s.dimension = expect_ident();
      return {std::move(s)};
    }
    case TokenKind::Ident:
      // TEST has no token kind of its own; any other identifier falls through the Eof check, which
      // fails only for Eof, to the generic error.
      if (equals_ascii_ci(first.text, "TEST")) return parse_test();
      [[fallthrough]];
    case TokenKind::Eof:
      if (first.kind == TokenKind::Eof) fail("empty query");
      [[fallthrough]];
    default:
      fail("unexpected token " + debug_string(first) +
           "; expected COMPARE, EXPLAIN, TRACK, SHOW, RANK, MI, CMI, CORRELATIONS, "
           "PAIRWISE, NEAREST, EXPORT, STATS, SCHEMA, DIMENSIONS, or TEST");
  }
}

Statement Parser::parse_compare() {
  std::string variable = expect_ident();
  // The token after the variable decides between the two comparison statements.
  if (peek_is(TokenKind::Between)) {
    next();
    Statement::Compare s;
    s.variable = std::move(variable);
    s.a = expect_dim_ref();
    expect_keyword(TokenKind::And);
    s.b = expect_dim_ref();
    s.filters = parse_where_clause();
    return {std::move(s)};
  }
  if (peek_is(TokenKind::Across)) {
    next();
    Statement::CompareAcross s;
    s.variable = std::move(variable);
    s.dimension = expect_ident();
    s.filters = parse_where_clause();
    bool seen = false;
    parse_min_samples(s.min_samples, seen);
    return {std::move(s)};
  }
  fail("expected BETWEEN or ACROSS after variable, got " + debug_string(peek()));
}

Statement Parser::parse_test() {
  Statement::Test s;
  s.variable = expect_ident();
  expect_keyword(TokenKind::Between);
  s.a = expect_dim_ref();
  expect_keyword(TokenKind::And);
  s.b = expect_dim_ref();
  s.filters = parse_where_clause();
  return {std::move(s)};
}

Statement Parser::parse_track() {
  Statement::Track s;
  s.variable = expect_ident();
  expect_keyword(TokenKind::From);
  s.from = expect_dim_ref();
  bool over_seen = false, granularity_seen = false;
  // OVER and GRANULARITY may come in either order, each at most once.
  for (;;) {
    if (peek_is(TokenKind::Over)) {
      next();
      once(over_seen, "OVER");
      s.over = expect_ident();
    } else if (peek_is(TokenKind::Granularity)) {
      next();
      once(granularity_seen, "GRANULARITY");
      s.granularity = expect_ident();
    } else {
      return {std::move(s)};
    }
  }
}

Statement Parser::parse_show() {
  Statement::Show s;
  s.variable = expect_ident();
  expect_keyword(TokenKind::At);
  s.at = expect_dim_ref();
  s.filters = parse_where_clause();
  // TOP and BOTTOM exclude each other; a second one is left as a trailing token.
  if (peek_is(TokenKind::Top)) {
    next();
    s.top = expect_number("expected number after TOP");
  } else if (peek_is(TokenKind::Bottom)) {
    next();
    s.bottom = expect_number("expected number after BOTTOM");
  }
  return {std::move(s)};
}

// Every clause is optional, so CORRELATIONS alone yields the default statement.
Statement Parser::parse_correlations() {
  Statement::Correlations s;
  bool limit_seen = false, over_seen = false, min_seen = false;
  for (;;) {
    if (peek_is(TokenKind::Limit)) {
      next();
      once(limit_seen, "LIMIT");
      s.limit = expect_number("expected number after LIMIT");
    } else if (peek_is(TokenKind::Over)) {
      next();
      once(over_seen, "OVER");
      s.over = expect_ident();
    } else if (!parse_min_samples(s.min_samples, min_seen)) {
      return {std::move(s)};
    }
  }
}

Statement Parser::parse_pairwise() {
  Statement::Pairwise s;
  s.dimension = expect_ident();
  expect_keyword(TokenKind::On);
  s.variable = expect_ident();
  bool using_seen = false, min_seen = false;
  for (;;) {
    if (peek_is(TokenKind::Using)) {
      next();
      once(using_seen, "USING");
      s.metric = parse_metric();
    } else if (!parse_min_samples(s.min_samples, min_seen)) {
      return {std::move(s)};
    }
  }
}

Statement Parser::parse_nearest() {
  Statement::Nearest s;
  s.target = expect_dim_ref();
  expect_keyword(TokenKind::On);
  s.dimension = expect_ident();
  bool limit_seen = false, using_seen = false, min_seen = false;
  for (;;) {
    if (peek_is(TokenKind::Limit)) {
      next();
      once(limit_seen, "LIMIT");
      s.limit = expect_number("expected number after LIMIT");
    } else if (peek_is(TokenKind::Using)) {
      next();
      once(using_seen, "USING");
      s.metric = parse_metric();
    } else if (!parse_min_samples(s.min_samples, min_seen)) {
      return {std::move(s)};
    }
  }
}

Statement Parser::parse_export() {
  // Each nested EXPORT costs a few stack frames here and in the copy and
  // destruction of the result, so hostile input cannot nest without bound.
  if (export_depth_ >= kMaxExportNesting) fail("statement nested too deeply");
  ++export_depth_;
  // The inner statement is read with parse, not parse_all, so AS may follow it: EXPORT SHOW x AT
  // a:b AS CSV.
  Statement inner = parse();
  --export_depth_;
  expect_keyword(TokenKind::As);
  bool json;
  if (peek_is(TokenKind::Csv)) {
    json = false;
  } else if (peek_is(TokenKind::Json)) {
    json = true;
  } else {
    fail("expected CSV or JSON after AS, got " + debug_string(peek()));
  }
  next();
  // The format token is taken only after it was recognised.
  return {Statement::Export(std::move(inner), json)};
}

Statement parse(std::string_view text) {
  // The whole text is tokenized first; tokenizer errors surface before any parsing.
  Parser parser(tokenize(text));
  return parser.parse_all();
}

}  // namespace murv::sql
