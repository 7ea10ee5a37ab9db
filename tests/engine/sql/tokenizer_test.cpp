/*
 * Runs the tokenizer over tables of text and expected tokens. describe renders each token list in
 * debug form, or the SyntaxError message, and each case compares that string. The cases fix which
 * words are keywords, how commas split off, how dimension references split into name and value
 * pairs, which numbers fit, which semicolons are dropped, which Unicode spaces separate words, and
 * how quoting works. The last tests cover Token's debug and written forms and its equality.
 */
#include "engine/sql/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murv::sql {
namespace {

// The tokens of `text` in debug form, joined by " ", or "error: {message}".
std::string describe(std::string_view text) {
  // Token lists always end in Eof, so a successful describe never returns an empty string.
  try {
    std::string out;
    for (const Token& t : tokenize(text)) {
      if (!out.empty()) out += " ";
      out += debug_string(t);
    }
    return out;
  } catch (const SyntaxError& e) {
    return "error: " + e.message();
  }
}

struct Case {
  std::string text;
  std::string expected;
};

// A word ending in a comma splits into the text before that comma and a Comma token, while a lone
// comma is a Comma. So "a,," keeps one comma inside the identifier, ",b" stays one identifier, and
// "MI a , , b" gives two Comma tokens.
TEST(Tokenizer, Words) {
  // A number is an optional plus followed by ASCII digits, leading zeros allowed, and its value
  // must fit in 64 unsigned bits; anything else, including a minus or a decimal point, is an
  // identifier. Only a run of semicolons at the very end of the text, before trailing whitespace,
  // is dropped.
  const std::vector<Case> cases = {
      {"", "Eof"},
      {" \t\n ", "Eof"},
      {";", "Eof"},
      {"compare amount between region:US and region:EU;",
       "Compare Ident(\"amount\") Between DimRef(\"region\", \"US\") And "
       "DimRef(\"region\", \"EU\") Eof"},
      // Keywords are case-insensitive for ASCII letters only.
      {"Stats", "Stats Eof"},
      {"sTaTs", "Stats Eof"},
      {"\xEF\xBC\xB3tats", "Ident(\"\xEF\xBC\xB3tats\") Eof"},  // fullwidth S
      {"rank", "Rank Eof"},
      {"correlations", "Correlations Eof"},
      // Comma handling.
      {"MI a, b AT day:2024-01-02",
       "Mi Ident(\"a\") Comma Ident(\"b\") At DimRef(\"day\", \"2024-01-02\") Eof"},
      {"MI a ,b", "Mi Ident(\"a\") Ident(\",b\") Eof"},
      {"a,,", "Ident(\"a,\") Comma Eof"},
      {"MI a , , b", "Mi Ident(\"a\") Comma Comma Ident(\"b\") Eof"},
      {",,", "Ident(\",\") Comma Eof"},
      {"stats,", "Stats Comma Eof"},
      {"7,", "Number(7) Comma Eof"},
      // Dimension references split at the first colon.
      {"region:US/variable:amount", "DimRef(\"region\", \"US\", \"variable\", \"amount\") Eof"},
      {"a:b/c:d:e/f:", "DimRef(\"a\", \"b\", \"c\", \"d:e\", \"f\", \"\") Eof"},
      {"a:b:c", "DimRef(\"a\", \"b:c\") Eof"},
      {"a:b,", "DimRef(\"a\", \"b\") Comma Eof"},
      {"rank:x", "DimRef(\"rank\", \"x\") Eof"},
      // Numbers.
      {"+5", "Number(5) Eof"},
      {"-5", "Ident(\"-5\") Eof"},
      {"3.5", "Ident(\"3.5\") Eof"},
      {"007", "Number(7) Eof"},
      {"+", "Ident(\"+\") Eof"},
      {"-", "Ident(\"-\") Eof"},
      {"++5", "Ident(\"++5\") Eof"},
      {"5x", "Ident(\"5x\") Eof"},
      {"18446744073709551615", "Number(18446744073709551615) Eof"},
      {"18446744073709551616", "Ident(\"18446744073709551616\") Eof"},
      {"000000000000000000000000018446744073709551615",
       "Number(18446744073709551615) Eof"},
      // Only semicolons at the very end are dropped.
      {"STATS; x", "Ident(\"STATS;\") Ident(\"x\") Eof"},
      {"STATS ;", "Stats Eof"},
      {"STATS;;; \n", "Stats Eof"},
      {"STATS; ;", "Ident(\"STATS;\") Eof"},
      {"a;b", "Ident(\"a;b\") Eof"},
      // Unicode whitespace separates words; other characters do not.
      {"a\xE3\x80\x80" "b", "Ident(\"a\") Ident(\"b\") Eof"},          // U+3000
      {"a\xC2\xA0" "b", "Ident(\"a\") Ident(\"b\") Eof"},              // U+00A0
      {"\xE2\x80\x8A" "a\xC2\x85" "b\xE2\x80\xA9", "Ident(\"a\") Ident(\"b\") Eof"},
      {"\x0B" "a\x0C" "b\r", "Ident(\"a\") Ident(\"b\") Eof"},
      {"a\xE2\x80\x8B" "b", "Ident(\"a\xE2\x80\x8B" "b\") Eof"},        // U+200B is no space
      {"a\xE1\xA0\x8E" "b", "Ident(\"a\xE1\xA0\x8E" "b\") Eof"},        // nor U+180E
      // Invalid UTF-8 is ordinary word content; a truncated sequence before a
      // real space does not swallow it.
      {"a\xE2 b", "Ident(\"a\\xE2\") Ident(\"b\") Eof"},
      {"\xE2\xE3\x80\x80" "b", "Ident(\"\\xE2\") Ident(\"b\") Eof"},
      {"\xC0\xA0x", "Ident(\"\\xC0\\xA0x\") Eof"},  // overlong space
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.text), c.expected) << "input: " << c.text;
}

// An empty name or empty value is an error that quotes the word without its trailing comma. Only
// the first colon splits, so "a::" is name a with value ":", while "::" has an empty name.
TEST(Tokenizer, InvalidDimensionReference) {
  const std::vector<Case> cases = {
      {":US", "error: invalid dimension reference: ':US'"},
      {"region:", "error: invalid dimension reference: 'region:'"},
      {"region:,", "error: invalid dimension reference: 'region:'"},
      {":", "error: invalid dimension reference: ':'"},
      {"stats a:b c: d", "error: invalid dimension reference: 'c:'"},
      {"::", "error: invalid dimension reference: '::'"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.text), c.expected) << "input: " << c.text;
  EXPECT_EQ(describe("a::"), "DimRef(\"a\", \":\") Eof");
}

// Quotes may cover part of a word and join with the unquoted text around them. A quoted word after
// a slash must still form a full name:value pair, otherwise that segment is invalid.
TEST(Tokenizer, QuotedText) {
  const std::vector<Case> cases = {
      // Quotes keep spaces, ":", "/" and "," inside one name or value.
      {R"("temp max")", R"(Ident("temp max") Eof)"},
      {R"(site:"University Farm")", R"(DimRef("site", "University Farm") Eof)"},
      {R"("a b":"c/d:e,f")", R"(DimRef("a b", "c/d:e,f") Eof)"},
      {R"(a:"x"/b:"y z")", R"(DimRef("a", "x", "b", "y z") Eof)"},
      {R"(a:pre"mid dle"post)", R"(DimRef("a", "premid dlepost") Eof)"},
      // \" and \\ are a quote and a backslash; any other backslash stays.
      {R"("say \"hi\"")", R"(Ident("say \"hi\"") Eof)"},
      {R"("a\\b" "c\d")", R"(Ident("a\\b") Ident("c\\d") Eof)"},
      // Quoted words are never keywords or numbers.
      {R"("compare" "42" "")", R"(Ident("compare") Ident("42") Ident("") Eof)"},
      {R"(a:"")", R"(DimRef("a", "") Eof)"},
      {R"("":x)", R"(DimRef("", "x") Eof)"},
      {R"("a,",)", R"(Ident("a,") Comma Eof)"},
      {R"("",)", R"(Ident("") Comma Eof)"},
      {R"(x "open)", R"(error: unterminated quoted text: '"open')"},
      {R"(a:b/"c")", R"(error: invalid reference segment 'c')"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.text), c.expected) << "input: " << c.text;
}

TEST(Token, DebugForm) {
  EXPECT_EQ(debug_string(Token::of(TokenKind::Compare)), "Compare");
  EXPECT_EQ(debug_string(Token::of(TokenKind::Semicolon)), "Semicolon");
  EXPECT_EQ(debug_string(Token::of(TokenKind::Json)), "Json");
  EXPECT_EQ(debug_string(Token::num(42)), "Number(42)");
  EXPECT_EQ(debug_string(Token::dim_ref("region", "EU")), "DimRef(\"region\", \"EU\")");
  EXPECT_EQ(written_form(Token::slice({{"a", "b"}, {"c", "d"}})), "a:b/c:d");
  EXPECT_EQ(written_form(Token::of(TokenKind::Limit)), "LIMIT");
  EXPECT_EQ(written_form(Token::of(TokenKind::Eof)), "end of statement");
  EXPECT_EQ(debug_string(Token::ident("a\"b\\c'd")), R"(Ident("a\"b\\c'd"))");
  EXPECT_EQ(debug_string(Token::ident(std::string("\n\r\t\0\x01\x1f\x7f", 7))),
            R"(Ident("\n\r\t\0\u{1}\u{1f}\u{7f}"))");
  EXPECT_EQ(debug_string(Token::ident("\xC2\x9B\xC3\xA9\xE2\x86\x92")),
            "Ident(\"\\u{9b}\xC3\xA9\xE2\x86\x92\")");  // C1 control escaped, é and → kept
}

// Kinds must match, and where a kind carries a payload the payload must match too; an Ident and a
// DimRef with the same name differ.
TEST(Token, EqualityComparesPayloadOnlyWherePresent) {
  EXPECT_EQ(Token::ident("a"), Token::ident("a"));
  EXPECT_NE(Token::ident("a"), Token::ident("A"));
  EXPECT_NE(Token::dim_ref("a", "b"), Token::dim_ref("a", "c"));
  EXPECT_NE(Token::num(1), Token::num(2));
  EXPECT_NE(Token::ident("a"), Token::dim_ref("a", ""));
  EXPECT_EQ(Token::of(TokenKind::And), Token::of(TokenKind::And));
}

}  // namespace
}  // namespace murv::sql
