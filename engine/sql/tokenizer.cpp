#include "engine/sql/tokenizer.h"

#include <array>
#include <charconv>
#include <string>

#include "engine/sql/utf8.h"

namespace murv::sql {

namespace {

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

constexpr std::array<Keyword, 34> kKeywords = {{
    {"COMPARE", TokenKind::Compare},
    {"BETWEEN", TokenKind::Between},
    {"AND", TokenKind::And},
    {"EXPLAIN", TokenKind::Explain},
    {"VS", TokenKind::Vs},
    {"TRACK", TokenKind::Track},
    {"FROM", TokenKind::From},
    {"GRANULARITY", TokenKind::Granularity},
    {"SHOW", TokenKind::Show},
    {"AT", TokenKind::At},
    {"RANK", TokenKind::Rank},
    {"BY", TokenKind::By},
    {"OVER", TokenKind::Over},
    {"MI", TokenKind::Mi},
    {"CMI", TokenKind::Cmi},
    {"GIVEN", TokenKind::Given},
    {"CORRELATIONS", TokenKind::Correlations},
    {"LIMIT", TokenKind::Limit},
    {"PAIRWISE", TokenKind::Pairwise},
    {"ON", TokenKind::On},
    {"USING", TokenKind::Using},
    {"NEAREST", TokenKind::Nearest},
    {"STATS", TokenKind::Stats},
    {"SCHEMA", TokenKind::Schema},
    {"DIMENSIONS", TokenKind::Dimensions},
    {"ENTROPY", TokenKind::Entropy},
    {"WHERE", TokenKind::Where},
    {"TOP", TokenKind::Top},
    {"BOTTOM", TokenKind::Bottom},
    {"ACROSS", TokenKind::Across},
    {"EXPORT", TokenKind::Export},
    {"AS", TokenKind::As},
    {"CSV", TokenKind::Csv},
    {"JSON", TokenKind::Json},
}};

constexpr std::size_t kLongestKeyword = 12;  // CORRELATIONS

// Byte length of the whitespace character at s[pos], or 0 if there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  char32_t cp;
  const std::size_t len = decode_utf8(s, pos, &cp);
  return len != 0 && is_unicode_space(cp) ? len : 0;
}

// Byte length of the character at s[pos] (1 for a byte that starts none).
std::size_t char_at(std::string_view s, std::size_t pos) {
  char32_t cp;
  const std::size_t len = decode_utf8(s, pos, &cp);
  return len == 0 ? 1 : len;
}

bool find_keyword(std::string_view word, TokenKind* kind) {
  if (word.size() > kLongestKeyword) return false;
  char upper[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view copy(upper, word.size());
  for (const Keyword& k : kKeywords) {
    if (k.word == copy) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

// An unsigned decimal with one optional leading '+' that fits in 64 bits.
bool parse_number(std::string_view word, std::uint64_t* out) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), *out);
  return ec == std::errc() && ptr == word.data() + word.size();
}

Token word_token(std::string_view word) {
  TokenKind kind;
  if (find_keyword(word, &kind)) return Token::of(kind);
  const std::size_t colon = word.find(':');
  if (colon != std::string_view::npos) {
    if (colon == 0 || colon == word.size() - 1) {
      throw SyntaxError("invalid dimension reference: '" + std::string(word) + "'");
    }
    return Token::dim_ref(std::string(word.substr(0, colon)),
                          std::string(word.substr(colon + 1)));
  }
  std::uint64_t n;
  if (word != "+" && word != "-" && parse_number(word, &n)) return Token::num(n);
  return Token::ident(std::string(word));
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  // Trim whitespace at both ends, then drop every semicolon at the end.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = begin;  // end of the last non-space character
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t len = space_at(text, i);
    if (len != 0) {
      i += len;
    } else {
      i += char_at(text, i);
      end = i;
    }
  }
  while (end > begin && text[end - 1] == ';') --end;
  const std::string_view body = text.substr(begin, end - begin);

  std::vector<Token> tokens;
  std::size_t word_start = 0;
  bool in_word = false;
  auto emit_word = [&](std::string_view word) {
    if (word == ",") {
      tokens.push_back(Token::of(TokenKind::Comma));
      return;
    }
    const bool comma = word.back() == ',';
    if (comma) word.remove_suffix(1);
    tokens.push_back(word_token(word));
    if (comma) tokens.push_back(Token::of(TokenKind::Comma));
  };
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t len = space_at(body, i);
    if (len != 0) {
      if (in_word) emit_word(body.substr(word_start, i - word_start));
      in_word = false;
      i += len;
    } else {
      if (!in_word) word_start = i;
      in_word = true;
      i += char_at(body, i);
    }
  }
  if (in_word) emit_word(body.substr(word_start));
  tokens.push_back(Token::of(TokenKind::Eof));
  return tokens;
}

}  // namespace murv::sql
