/*
 * Parses statement text into a Statement and compares a one-line dump of every parsed field, or
 * the SyntaxError message, with an expected string. dump visits the Statement variant and renders
 * each alternative with small helpers for dimension pairs, slices, optional fields and minimum
 * sample counts. It recurses into the inner statement of an Export. outcome and run turn each
 * table row into one EXPECT, so most tests are lists of input and expected text. The later tests
 * drive Parser directly to check the cursor past the end, payload-aware token matching, copying
 * and equality of nested statements, and the cap on Export nesting.
 */
#include "engine/sql/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace murv::sql {
namespace {

// A compact dump of every field, so that cases read as one line each.
std::string pair(const DimRef& d) { return d.dimension + ":" + d.value; }

// Renders a filter list such as [channel:web device:mobile]; an empty list is [].
std::string pairs(const std::vector<DimRef>& ds) {
  std::string out = "[";
  for (std::size_t i = 0; i < ds.size(); ++i) out += (i ? " " : "") + pair(ds[i]);
  return out + "]";
}

// A slice as written: pairs joined by "/".
std::string slice(const SliceRef& ds) {
  // An empty slice dumps as nothing, since out starts empty and the loop never runs.
  std::string out;
  for (std::size_t i = 0; i < ds.size(); ++i) out += (i ? "/" : "") + pair(ds[i]);
  return out;
}

// A zero minimum prints nothing, the same as an absent clause, so the dump cannot tell "min
// samples 0" from no clause.
std::string min_samples(std::uint64_t n) { return n ? ", min=" + std::to_string(n) : ""; }

// An absent optional shows as "-", a string as itself, and any other type through std::to_string.
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return std::to_string(*v);
  }
}

// Each branch names the statement kind and lists its fields in a fixed order, so expected strings
// depend on that order. The last else takes any kind not matched above; in these tests that is
// only Dimensions.
std::string dump(const Statement& s) {
  return std::visit(
      [](const auto& k) -> std::string {
        using S = Statement;
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, S::Compare>) {
          return "Compare(" + k.variable + ", " + slice(k.a) + ", " + slice(k.b) + ", " +
                 pairs(k.filters) + ")";
        } else if constexpr (std::is_same_v<T, S::Test>) {
          return "Test(" + k.variable + ", " + slice(k.a) + ", " + slice(k.b) + ", " + pairs(k.filters) + ")";
        } else if constexpr (std::is_same_v<T, S::CompareAcross>) {
          return "CompareAcross(" + k.variable + ", " + k.dimension + ", " + pairs(k.filters) +
                 min_samples(k.min_samples) + ")";
        } else if constexpr (std::is_same_v<T, S::Explain>) {
          return "Explain(" + slice(k.a) + ", " + slice(k.b) + (k.with_tests ? ", tests" : "") + ")";
        } else if constexpr (std::is_same_v<T, S::Track>) {
          return "Track(" + k.variable + ", " + slice(k.from) + ", " + opt(k.granularity) + ", over=" +
                 opt(k.over) + ")";
        } else if constexpr (std::is_same_v<T, S::Show>) {
          return "Show(" + k.variable + ", " + slice(k.at) + ", " + pairs(k.filters) +
                 ", top=" + opt(k.top) + ", bottom=" + opt(k.bottom) + ")";
        } else if constexpr (std::is_same_v<T, S::Rank>) {
          return "Rank(" + k.variable + ", " + k.dimension + ", " + pairs(k.filters) + min_samples(k.min_samples) +
                 ")";
        } else if constexpr (std::is_same_v<T, S::Mi>) {
          return "Mi(" + k.variable_a + ", " + k.variable_b + ", " + slice(k.at) + ")";
        } else if constexpr (std::is_same_v<T, S::Cmi>) {
          return "Cmi(" + k.variable_a + ", " + k.variable_b + ", " + k.given + ")";
        } else if constexpr (std::is_same_v<T, S::Correlations>) {
          return "Correlations(over=" + opt(k.over) + ", limit=" + std::to_string(k.limit) +
                 min_samples(k.min_samples) + ")";
        } else if constexpr (std::is_same_v<T, S::Pairwise>) {
          return "Pairwise(" + k.dimension + ", " + k.variable + ", " + std::string(query::metric_name(k.metric)) +
                 min_samples(k.min_samples) + ")";
        } else if constexpr (std::is_same_v<T, S::Nearest>) {
          return "Nearest(" + slice(k.target) + ", " + k.dimension + ", " + std::string(query::metric_name(k.metric)) +
                 ", limit=" + std::to_string(k.limit) + min_samples(k.min_samples) + ")";
        } else if constexpr (std::is_same_v<T, S::Export>) {
          // The inner statement is reached through a pointer and dumped recursively, giving
          // Export(Export(Stats, csv), json) for nested exports.
          return "Export(" + dump(*k.statement) + ", " + (k.json ? "json" : "csv") + ")";
        } else if constexpr (std::is_same_v<T, S::Stats>) {
          return "Stats";
        } else if constexpr (std::is_same_v<T, S::Schema>) {
          return "Schema";
        } else {
          return "Dimensions(" + opt(k.dimension) + ")";
        }
      },
      s.kind);
}

// Only SyntaxError is turned into text; any other exception escapes and fails the test.
std::string outcome(std::string_view text) {
  try {
    return dump(parse(text));
  } catch (const SyntaxError& e) {
    return "error: " + e.message();
  }
}

struct Case {
  std::string text;
  std::string expected;
};

// Each failure also prints its input, so a row can be found by its text.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "input: " << c.text;
}

// Keywords match in any ASCII case. Optional clauses of correlations, pairwise and nearest are
// accepted in either order. Defaults show in the dump: Correlations limit 20, and Nearest limit 3
// with metric jsd.
TEST(Parser, EveryStatementKind) {
  // "MI a,, b" yields variable a, because the tokenizer keeps the first comma inside the word and
  // emits the second as a separator. A metric name is matched regardless of case and dumped in
  // lower case. DIMENSIONS takes only an identifier, so a number after it is leftover text.
  run({
      {"compare amount between region:US and region:EU where channel:web and device:mobile",
       "Compare(amount, region:US, region:EU, [channel:web device:mobile])"},
      {"COMPARE amount BETWEEN a:1 AND b:2", "Compare(amount, a:1, b:2, [])"},
      {"compare amount across region where channel:web",
       "CompareAcross(amount, region, [channel:web])"},
      {"explain region:US vs region:EU", "Explain(region:US, region:EU)"},
      {"track amount from day:2024-01-01", "Track(amount, day:2024-01-01, -, over=-)"},
      {"track amount from day:2024-01-01 granularity weekly",
       "Track(amount, day:2024-01-01, weekly, over=-)"},
      {"track amount from region:EU over day granularity monthly",
       "Track(amount, region:EU, monthly, over=day)"},
      {"explain a:b vs c:d with tests", "Explain(a:b, c:d, tests)"},
      {"TEST amount BETWEEN region:US AND region:EU WHERE c:d", "Test(amount, region:US, region:EU, [c:d])"},
      {"test test between a:1 and a:2", "Test(test, a:1, a:2, [])"},
      {"compare v across d where a:b min samples 30", "CompareAcross(v, d, [a:b], min=30)"},
      {"rank v by entropy over d MIN SAMPLES 5", "Rank(v, d, [], min=5)"},
      {"correlations min samples 10 over d limit 3", "Correlations(over=d, limit=3, min=10)"},
      {"pairwise d on v min samples 2 using psi", "Pairwise(d, v, psi, min=2)"},
      {"nearest a:b/c:d on e min samples 9", "Nearest(a:b/c:d, e, jsd, limit=3, min=9)"},
      // Quoted names and values; unquoted slashes still separate pairs.
      {R"(compare "temp max" between site:"University Farm" and "a b":"x/y:z\"q\\")",
       R"(Compare(temp max, site:University Farm, a b:x/y:z"q\, []))"},
      {"show x at region:EU/channel:web", "Show(x, region:EU/channel:web, [], top=-, bottom=-)"},
      {"show \"min\" at a:b", "Show(min, a:b, [], top=-, bottom=-)"},
      {"show x at a:b", "Show(x, a:b, [], top=-, bottom=-)"},
      {"show x at a:b where c:d and e:f top 3", "Show(x, a:b, [c:d e:f], top=3, bottom=-)"},
      {"show x at a:b bottom 2", "Show(x, a:b, [], top=-, bottom=2)"},
      {"rank amount by entropy over region where c:d", "Rank(amount, region, [c:d])"},
      {"MI a b AT d:x", "Mi(a, b, d:x)"},
      {"MI a, b AT d:x", "Mi(a, b, d:x)"},
      {"MI a,, b AT d:x", "Mi(a,, b, d:x)"},
      {"cmi a, b given region", "Cmi(a, b, region)"},
      {"cmi a b given region", "Cmi(a, b, region)"},
      {"CORRELATIONS", "Correlations(over=-, limit=20)"},
      {"correlations over region limit 5", "Correlations(over=region, limit=5)"},
      {"correlations limit 0 over b", "Correlations(over=b, limit=0)"},
      {"pairwise region on amount", "Pairwise(region, amount, jsd)"},
      {"pairwise region on amount using Hellinger", "Pairwise(region, amount, hellinger)"},
      {"NEAREST region:US ON region", "Nearest(region:US, region, jsd, limit=3)"},
      {"nearest region:US on region using PSI limit 1", "Nearest(region:US, region, psi, limit=1)"},
      {"nearest region:US on region limit 1 using wasserstein",
       "Nearest(region:US, region, wasserstein, limit=1)"},
      {"export stats as csv", "Export(Stats, csv)"},
      {"EXPORT EXPORT STATS AS CSV AS JSON", "Export(Export(Stats, csv), json)"},
      {"export show x at a:b top 1 as json", "Export(Show(x, a:b, [], top=1, bottom=-), json)"},
      {"STATS", "Stats"},
      {"schema;", "Schema"},
      {"DIMENSIONS", "Dimensions(-)"},
      {"DIMENSIONS 5", "error: unexpected '5' after the statement"},
      {"DIMENSIONS region", "Dimensions(region)"},
  });
}

// Each statement kind stops after its own clauses. Any leftover token is reported in its written
// form, with keywords in upper case such as 'BOTTOM' and 'LIMIT', and other words as typed.
TEST(Parser, NothingMayFollowAStatement) {
  // TOP and BOTTOM exclude each other, so BOTTOM after TOP is leftover text, and EXPLAIN takes no
  // WHERE. RANK reads MIN SAMPLES once, so a second copy is leftover, whereas PAIRWISE reports it
  // given twice. A quoted "psi" still names a metric, and a:"" is a legal empty value.
  run({
      {"STATS anything 1 2 3", "error: unexpected 'anything' after the statement"},
      {"SHOW x AT a:b TOP 5 BOTTOM 2", "error: unexpected 'BOTTOM' after the statement"},
      {"SHOW x AT a:b BOTTOM 2 WHERE c:d", "error: unexpected 'WHERE' after the statement"},
      {"explain a:b vs c:d WERE e:f", "error: unexpected 'WERE' after the statement"},
      {"explain a:b vs c:d where e:f", "error: unexpected 'WHERE' after the statement"},
      {"explain a:b vs c:d with", "error: expected TESTS after WITH, got Eof"},
      {"track v from d:x granularity g extra", "error: unexpected 'extra' after the statement"},
      {"DIMENSIONS region other", "error: unexpected 'other' after the statement"},
      {"compare v between a:b and c:d limit 5", "error: unexpected 'LIMIT' after the statement"},
      {"stats 42", "error: unexpected '42' after the statement"},
      {"stats e:f/g:h", "error: unexpected 'e:f/g:h' after the statement"},
      // Inside WHERE, AND always asks for another pair; any other token ends it.
      {"compare v across d where a:b and", "error: expected dimension:value, got Eof"},
      {"compare v across d where a:b c:d", "error: unexpected 'c:d' after the statement"},
      // A clause given twice is an error, not a silent override.
      {"correlations limit 1 limit 2", "error: LIMIT given twice"},
      {"correlations over a over b", "error: OVER given twice"},
      {"nearest a:b on c using psi using jsd", "error: USING given twice"},
      {"track v from d:x granularity monthly granularity yearly", "error: GRANULARITY given twice"},
      {"rank v by entropy over d min samples 1 min samples 2", "error: unexpected 'min' after the statement"},
      {"pairwise d on v min samples 1 min samples 2", "error: MIN SAMPLES given twice"},
      {"pairwise d on v min 2", "error: expected SAMPLES after MIN, got Number(2)"},
      {"pairwise d on v min samples", "error: expected number after MIN SAMPLES"},
      {"pairwise d on v using kl", "error: unknown metric 'kl'; supported: jsd, psi, hellinger, wasserstein"},
      {"nearest a:b on c using \"psi\"", "Nearest(a:b, c, psi, limit=3)"},
      // Quoting mistakes.
      {"show x at a:\"b", "error: unterminated quoted text: 'a:\"b'"},
      {"show x at a:b/c", "error: invalid reference segment 'c'"},
      {"show x at a:", "error: invalid dimension reference: 'a:'"},
      {"show x at a:\"\"", "Show(x, a:, [], top=-, bottom=-)"},
  });
}

// Messages name what was expected and the token found in debug form, such as Ident("amount") or
// Number(42).
TEST(Parser, Errors) {
  // Suffix shared by every error at the start of a statement, listing each keyword a statement may
  // begin with.
  const std::string unexpected =
      "; expected COMPARE, EXPLAIN, TRACK, SHOW, RANK, MI, CMI, CORRELATIONS, PAIRWISE, "
      "NEAREST, EXPORT, STATS, SCHEMA, DIMENSIONS, or TEST";
  // Empty text, a lone semicolon and a bare EXPORT all report an empty query. For "EXPORT EXPORT
  // STATS AS CSV" the inner export takes AS CSV, so the outer one finds Eof where it needs AS.
  run({
      {"", "error: empty query"},
      {" ; ", "error: empty query"},
      {"EXPORT", "error: empty query"},
      {"where x:y", "error: unexpected token Where" + unexpected},
      {"entropy", "error: unexpected token Entropy" + unexpected},
      {"amount", "error: unexpected token Ident(\"amount\")" + unexpected},
      {"42", "error: unexpected token Number(42)" + unexpected},
      {", stats", "error: unexpected token Comma" + unexpected},
      {"compare amount region:US",
       "error: expected BETWEEN or ACROSS after variable, got DimRef(\"region\", \"US\")"},
      {"compare amount", "error: expected BETWEEN or ACROSS after variable, got Eof"},
      {"compare amount between region:US region:EU",
       "error: expected And, got DimRef(\"region\", \"EU\")"},
      {"compare between a:b and c:d", "error: expected identifier, got Between"},
      {"explain region:US vs region", "error: expected dimension:value, got Ident(\"region\")"},
      {"explain region:US", "error: expected Vs, got Eof"},
      {"track v day:x", "error: expected From, got DimRef(\"day\", \"x\")"},
      {"track v from d:x granularity", "error: expected identifier, got Eof"},
      {"SHOW x AT a:b TOP five", "error: expected number after TOP"},
      {"SHOW x AT a:b BOTTOM", "error: expected number after BOTTOM"},
      {"SHOW x AT a:b WHERE", "error: expected dimension:value, got Eof"},
      {"SHOW rank AT a:b", "error: expected identifier, got Rank"},
      {"rank", "error: expected identifier, got Eof"},
      {"rank v by over d", "error: expected Entropy, got Over"},
      {"MI a , , b AT d:x", "error: expected identifier, got Comma"},
      {"MI a b d:x", "error: expected At, got DimRef(\"d\", \"x\")"},
      {"CMI a b at d", "error: expected Given, got At"},
      {"CORRELATIONS LIMIT -3", "error: expected number after LIMIT"},
      {"CORRELATIONS OVER 5", "error: expected identifier, got Number(5)"},
      {"pairwise region amount", "error: expected On, got Ident(\"amount\")"},
      {"nearest region on region", "error: expected dimension:value, got Ident(\"region\")"},
      {"nearest a:b on c limit x", "error: expected number after LIMIT"},
      {"EXPORT STATS", "error: expected As, got Eof"},
      {"EXPORT STATS AS XML", "error: expected CSV or JSON after AS, got Ident(\"XML\")"},
      {"EXPORT STATS AS", "error: expected CSV or JSON after AS, got Eof"},
      {"EXPORT EXPORT STATS AS CSV", "error: expected As, got Eof"},
      {"test v between a:b", "error: expected And, got Eof"},
      {"EXPORT SHOW x AT a:b TOP z AS CSV", "error: expected number after TOP"},
      {"show x at :b", "error: invalid dimension reference: ':b'"},
  });
}

// Over an empty token list, every read past the end yields Eof, and the position keeps counting
// up.
TEST(Parser, PeekingPastTheEndKeepsYieldingEof) {
  Parser p({});
  EXPECT_THROW(p.expect_ident(), SyntaxError);
  EXPECT_EQ(p.position(), 1u);  // the position advances on failure too
  // Eof matches Eof, so both expects pass and move the position on to 3.
  p.expect_token(Token::of(TokenKind::Eof));
  p.expect_token(Token::of(TokenKind::Eof));
  // With no WHERE token the clause comes back empty and the position stays at 3, so checking for
  // WHERE consumes nothing.
  EXPECT_TRUE(p.parse_where_clause().empty());
  EXPECT_EQ(p.position(), 3u);
}

// Kinds and payloads must both match: Number(8) against Number(7) fails, and the message shows
// both in debug form.
TEST(Parser, ExpectTokenComparesPayloads) {
  Parser p({Token::ident("a"), Token::num(7), Token::dim_ref("d", "v")});
  EXPECT_NO_THROW(p.expect_token(Token::ident("a")));
  try {
    p.expect_token(Token::num(8));
    FAIL() << "no error";
  } catch (const SyntaxError& e) {
    EXPECT_EQ(e.message(), "expected Number(8), got Number(7)");
  }
  // The failed match still consumed Number(7), so the DimRef is the next token.
  EXPECT_NO_THROW(p.expect_token(Token::dim_ref("d", "v")));
}

// Wraps STATS in depth EXPORTs, then closes them with AS clauses alternating JSON and CSV from the
// innermost: depth 2 gives EXPORT EXPORT STATS AS JSON AS CSV.
std::string nested_exports(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "EXPORT ";
  text += "STATS";
  for (int i = 0; i < depth; ++i) text += i % 2 ? " AS CSV" : " AS JSON";
  return text;
}

// The deepest allowed nesting parses; one level more, and a far deeper text, fail with the same
// message.
TEST(Parser, ExportNestingIsBounded) {
  Statement deep = parse(nested_exports(kMaxExportNesting));
  Statement copy = deep;  // deep copy, equal by value
  EXPECT_EQ(copy, deep);
  // Flipping only the outer format on the copy makes the two unequal, so equality takes the json
  // flag into account.
  std::get<Statement::Export>(copy.kind).json ^= true;
  EXPECT_NE(copy, deep);

  for (int depth : {kMaxExportNesting + 1, 100000}) {
    try {
      parse(nested_exports(depth));
      FAIL() << "no error at depth " << depth;
    } catch (const SyntaxError& e) {
      EXPECT_EQ(e.message(), "statement nested too deeply");
    }
  }
}

}  // namespace
}  // namespace murv::sql
