#include "engine/sql/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace murv::sql {
namespace {

// A compact dump of every field, so that cases read as one line each.
std::string pair(const DimRef& d) { return d.dimension + ":" + d.value; }

std::string pairs(const std::vector<DimRef>& ds) {
  std::string out = "[";
  for (std::size_t i = 0; i < ds.size(); ++i) out += (i ? " " : "") + pair(ds[i]);
  return out + "]";
}

template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return std::to_string(*v);
  }
}

std::string dump(const Statement& s) {
  return std::visit(
      [](const auto& k) -> std::string {
        using S = Statement;
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, S::Compare>) {
          return "Compare(" + k.variable + ", " + pair(k.a) + ", " + pair(k.b) + ", " +
                 pairs(k.filters) + ")";
        } else if constexpr (std::is_same_v<T, S::CompareAcross>) {
          return "CompareAcross(" + k.variable + ", " + k.dimension + ", " + pairs(k.filters) +
                 ")";
        } else if constexpr (std::is_same_v<T, S::Explain>) {
          return "Explain(" + pair(k.a) + ", " + pair(k.b) + ")";
        } else if constexpr (std::is_same_v<T, S::Track>) {
          return "Track(" + k.variable + ", " + pair(k.from) + ", " + opt(k.granularity) + ")";
        } else if constexpr (std::is_same_v<T, S::Show>) {
          return "Show(" + k.variable + ", " + pair(k.at) + ", " + pairs(k.filters) +
                 ", top=" + opt(k.top) + ", bottom=" + opt(k.bottom) + ")";
        } else if constexpr (std::is_same_v<T, S::Rank>) {
          return "Rank(" + k.variable + ", " + k.dimension + ", " + pairs(k.filters) + ")";
        } else if constexpr (std::is_same_v<T, S::Mi>) {
          return "Mi(" + k.variable_a + ", " + k.variable_b + ", " + pair(k.at) + ")";
        } else if constexpr (std::is_same_v<T, S::Cmi>) {
          return "Cmi(" + k.variable_a + ", " + k.variable_b + ", " + k.given + ")";
        } else if constexpr (std::is_same_v<T, S::Correlations>) {
          return "Correlations(over=" + opt(k.over) + ", limit=" + std::to_string(k.limit) + ")";
        } else if constexpr (std::is_same_v<T, S::Pairwise>) {
          return "Pairwise(" + k.dimension + ", " + k.variable + ", " + k.metric + ")";
        } else if constexpr (std::is_same_v<T, S::Nearest>) {
          return "Nearest(" + pair(k.target) + ", " + k.dimension + ", " + k.metric +
                 ", limit=" + std::to_string(k.limit) + ")";
        } else if constexpr (std::is_same_v<T, S::Export>) {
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

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "input: " << c.text;
}

TEST(Parser, EveryStatementKind) {
  run({
      {"compare amount between region:US and region:EU where channel:web and device:mobile",
       "Compare(amount, region:US, region:EU, [channel:web device:mobile])"},
      {"COMPARE amount BETWEEN a:1 AND b:2", "Compare(amount, a:1, b:2, [])"},
      {"compare amount across region where channel:web",
       "CompareAcross(amount, region, [channel:web])"},
      {"explain region:US vs region:EU", "Explain(region:US, region:EU)"},
      {"track amount from day:2024-01-01", "Track(amount, day:2024-01-01, -)"},
      {"track amount from day:2024-01-01 granularity weekly",
       "Track(amount, day:2024-01-01, weekly)"},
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
      {"correlations over region limit 5 limit 7", "Correlations(over=region, limit=7)"},
      {"correlations limit 0 over a over b", "Correlations(over=b, limit=0)"},
      {"pairwise region on amount", "Pairwise(region, amount, jsd)"},
      {"pairwise region on amount using Hellinger", "Pairwise(region, amount, Hellinger)"},
      {"NEAREST region:US ON region", "Nearest(region:US, region, jsd, limit=3)"},
      {"nearest region:US on region using PSI limit 1", "Nearest(region:US, region, PSI, limit=1)"},
      {"nearest region:US on region limit 1 using a using b limit 9",
       "Nearest(region:US, region, b, limit=9)"},
      {"export stats as csv", "Export(Stats, csv)"},
      {"EXPORT EXPORT STATS AS CSV AS JSON", "Export(Export(Stats, csv), json)"},
      {"export show x at a:b top 1 as json", "Export(Show(x, a:b, [], top=1, bottom=-), json)"},
      {"STATS", "Stats"},
      {"schema;", "Schema"},
      {"DIMENSIONS", "Dimensions(-)"},
      {"DIMENSIONS 5", "Dimensions(-)"},
      {"DIMENSIONS region", "Dimensions(region)"},
  });
}

TEST(Parser, TrailingTokensAreIgnored) {
  run({
      {"STATS anything 1 2 3", "Stats"},
      {"SHOW x AT a:b TOP 5 BOTTOM 2", "Show(x, a:b, [], top=5, bottom=-)"},
      {"SHOW x AT a:b BOTTOM 2 WHERE c:d", "Show(x, a:b, [], top=-, bottom=2)"},
      {"explain a:b vs c:d where e:f", "Explain(a:b, c:d)"},
      {"track v from d:x granularity g extra", "Track(v, d:x, g)"},
      {"DIMENSIONS region other", "Dimensions(region)"},
      // Inside WHERE, AND always asks for another pair; any other token ends it.
      {"compare v across d where a:b and", "error: expected dimension:value, got Eof"},
      {"compare v across d where a:b c:d", "CompareAcross(v, d, [a:b])"},
  });
}

TEST(Parser, Errors) {
  const std::string unexpected =
      "; expected COMPARE, EXPLAIN, TRACK, SHOW, RANK, MI, CMI, CORRELATIONS, PAIRWISE, "
      "NEAREST, EXPORT, STATS, SCHEMA, or DIMENSIONS";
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
      {"EXPORT SHOW x AT a:b TOP z AS CSV", "error: expected number after TOP"},
      {"show x at :b", "error: invalid dimension reference: ':b'"},
  });
}

TEST(Parser, PeekingPastTheEndKeepsYieldingEof) {
  Parser p({});
  EXPECT_THROW(p.expect_ident(), SyntaxError);
  EXPECT_EQ(p.position(), 1u);  // the position advances on failure too
  p.expect_token(Token::of(TokenKind::Eof));
  p.expect_token(Token::of(TokenKind::Eof));
  EXPECT_TRUE(p.parse_where_clause().empty());
  EXPECT_EQ(p.position(), 3u);
}

TEST(Parser, ExpectTokenComparesPayloads) {
  Parser p({Token::ident("a"), Token::num(7), Token::dim_ref("d", "v")});
  EXPECT_NO_THROW(p.expect_token(Token::ident("a")));
  try {
    p.expect_token(Token::num(8));
    FAIL() << "no error";
  } catch (const SyntaxError& e) {
    EXPECT_EQ(e.message(), "expected Number(8), got Number(7)");
  }
  EXPECT_NO_THROW(p.expect_token(Token::dim_ref("d", "v")));
}

std::string nested_exports(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "EXPORT ";
  text += "STATS";
  for (int i = 0; i < depth; ++i) text += i % 2 ? " AS CSV" : " AS JSON";
  return text;
}

TEST(Parser, ExportNestingIsBounded) {
  Statement deep = parse(nested_exports(kMaxExportNesting));
  Statement copy = deep;  // deep copy, equal by value
  EXPECT_EQ(copy, deep);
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
