// Random statement text must never crash, hang or fail with anything but a
// SyntaxError. The seeds are fixed so a failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/sql/parser.h"
#include "engine/sql/tokenizer.h"

namespace murv::sql {
namespace {

// Tokenizes and parses; anything thrown besides SyntaxError fails the test.
void feed(const std::string& text) {
  try {
    const std::vector<Token> tokens = tokenize(text);
    // Every token list, even from empty text, ends in exactly one Eof, and no semicolon survives
    // as a token.
    ASSERT_FALSE(tokens.empty());
    ASSERT_EQ(tokens.back().kind, TokenKind::Eof);
    // Apart from the final Eof, debug_string is called on every token to check that it copes with
    // any payload.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      ASSERT_NE(tokens[i].kind, TokenKind::Eof);
      ASSERT_NE(tokens[i].kind, TokenKind::Semicolon);
      (void)debug_string(tokens[i]);
    }
  } catch (const SyntaxError&) {
  }
  try {
    // Parsing is separate from tokenizing, and a successful Statement must equal its own copy.
    Statement s = parse(text);
    Statement copy = s;
    ASSERT_EQ(copy, s);
  } catch (const SyntaxError& e) {
    // A SyntaxError must always carry a message.
    ASSERT_FALSE(e.message().empty());
  }
}

TEST(Robustness, RandomBytes) {
  // Fixed seed, so a failing input can be regenerated.
  std::mt19937_64 rng(20240611);
  // Biased towards bytes that matter to the tokenizer.
  const std::string interesting = " \t\n:;,+-0123456789aAsS\xC2\xA0\x85\xE2\x80\x8A\xE3\xFF";
  for (int n = 0; n < 100000; ++n) {
    // Texts of 0 to 23 bytes, each byte drawn half the time from the whole byte range and half
    // from the list above.
    std::string text(rng() % 24, '\0');
    for (char& c : text) {
      c = rng() % 2 ? static_cast<char>(rng()) : interesting[rng() % interesting.size()];
    }
    feed(text);
    // ASSERT failures in feed only end feed, so the loop checks for them and stops at the first
    // bad input.
    if (HasFatalFailure()) return;
  }
}

TEST(Robustness, RandomTokenSoup) {
  // Keywords in both cases, dimension references, an out-of-range number, commas and semicolons.
  // Joined by assorted whitespace, or by nothing, they also fuse into odd words.
  const std::vector<std::string> words = {
      "COMPARE", "between", "AND", "explain", "VS", "track", "FROM", "granularity",
      "SHOW", "at", "RANK", "by", "OVER", "mi", "CMI", "given", "correlations",
      "LIMIT", "pairwise", "ON", "using", "NEAREST", "stats", "SCHEMA", "dimensions",
      "ENTROPY", "where", "TOP", "bottom", "ACROSS", "export", "AS", "csv", "JSON",
      "amount", "x", "region:US", "a:b:c", "d:x/y:z", ":bad", "bad:", "5", "+7",
      "-3", "18446744073709551616", ",", "a,", ",,", ";", "x;", "\xC3\xA9t\xC3\xA9",
  };
  const std::vector<std::string> spaces = {" ", "  ", "\t", "\n", "\xC2\xA0",
                                           "\xE3\x80\x80", "\xE2\x80\xA8", ""};
  std::mt19937_64 rng(7);
  for (int n = 0; n < 100000; ++n) {
    std::string text;
    // Up to 11 words per text.
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      text += words[rng() % words.size()];
      text += spaces[rng() % spaces.size()];
    }
    feed(text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace murv::sql
