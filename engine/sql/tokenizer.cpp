/*
 * Turns statement text into tokens in two stages: tokenize trims surrounding Unicode whitespace
 * and trailing semicolons, then read_word cuts the body into words at unquoted whitespace and
 * records for each byte whether it was quoted. word_token classifies each word, trying a keyword
 * first, then an unquoted colon for a dimension reference, then a number, and otherwise an
 * identifier. The quoted-byte mask travels with each word, so ':', '/' and ',' inside quotes stay
 * literal through every step. Malformed input throws SyntaxError.
 */
#include "engine/sql/tokenizer.h"

#include <array>
#include <charconv>
#include <string>

#include "engine/core/utf8.h"

namespace murv::sql {

namespace {

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// Searched linearly after ASCII upper-casing, so keywords match in any letter case; every entry
// must therefore be written in upper case.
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

// Sizes the stack buffer in find_keyword, so it must be at least the length of the longest word in
// kKeywords.
constexpr std::size_t kLongestKeyword = 12;  // CORRELATIONS

// Byte length of the whitespace character at s[pos], or 0 if there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  char32_t cp;
  const std::size_t len = core::decode_utf8(s, pos, &cp);
  // An undecodable byte counts as non-space, so it stops trimming and becomes part of a word.
  return len != 0 && core::is_unicode_space(cp) ? len : 0;
}

// Byte length of the character at s[pos] (1 for a byte that starts none).
std::size_t char_at(std::string_view s, std::size_t pos) {
  char32_t cp;
  const std::size_t len = core::decode_utf8(s, pos, &cp);
  // Malformed bytes advance by one, so every scan keeps making progress.
  return len == 0 ? 1 : len;
}

bool find_keyword(std::string_view word, TokenKind* kind) {
  // Longer words cannot be keywords, and this check also keeps the copy inside the buffer.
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
  // A value past 64 bits, e.g. 18446744073709551616, makes from_chars report out of range, so the
  // word falls through to an identifier.
  return ec == std::errc() && ptr == word.data() + word.size();
}

// One word after quote removal: its bytes, and per byte whether it was
// inside double quotes (quoted bytes never act as ":", "/" or ",").
struct Word {
  std::string raw;    // as written, for messages
  std::string bytes;
  std::string quoted;  // '1' per quoted byte, '0' otherwise
  bool had_quotes = false;
};

std::size_t find_unquoted(const Word& w, char c, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (w.bytes[i] == c && w.quoted[i] == '0') return i;
  }
  return std::string::npos;
}

Token word_token(const Word& w) {
  TokenKind kind;
  if (!w.had_quotes && find_keyword(w.bytes, &kind)) return Token::of(kind);
  const std::size_t size = w.bytes.size();
  const std::size_t colon = find_unquoted(w, ':', 0, size);
  if (colon != std::string::npos) {
    // An unquoted empty name or value is a typing slip, not a pair.
    const bool name_written = colon > 0 || (w.had_quotes && w.raw.front() == '"');
    const bool value_written = colon + 1 < size || (w.had_quotes && w.raw.back() == '"');
    if (!name_written || !value_written) {
      throw SyntaxError("invalid dimension reference: '" + w.raw + "'");
    }
    SliceRef pairs;
    std::size_t slash = find_unquoted(w, '/', colon + 1, size);
    const std::size_t first_end = slash == std::string::npos ? size : slash;
    // The first value stops at the first unquoted '/', e.g. 'region:EU/channel:web' gives
    // ('region', 'EU') here and ('channel', 'web') in the loop.
    pairs.push_back({w.bytes.substr(0, colon), w.bytes.substr(colon + 1, first_end - colon - 1)});
    while (slash != std::string::npos) {
      const std::size_t start = slash + 1;
      slash = find_unquoted(w, '/', start, size);
      const std::size_t end = slash == std::string::npos ? size : slash;
      // Later segments split at their first unquoted ':', and the name or value on either side of
      // it may be empty.
      const std::size_t c = find_unquoted(w, ':', start, end);
      if (c == std::string::npos) {
        throw SyntaxError("invalid reference segment '" + w.bytes.substr(start, end - start) + "'");
      }
      pairs.push_back({w.bytes.substr(start, c - start), w.bytes.substr(c + 1, end - c - 1)});
    }
    return Token::slice(std::move(pairs));
  }
  std::uint64_t n;
  // Only unquoted digit words become a Number; '-5' or a quoted "42" become identifiers with their
  // quotes removed.
  if (!w.had_quotes && w.bytes != "+" && w.bytes != "-" && parse_number(w.bytes, &n)) return Token::num(n);
  return Token::ident(w.bytes);
}

// Reads the word starting at body[i] up to unquoted white space; advances i.
Word read_word(std::string_view body, std::size_t& i) {
  Word w;
  const std::size_t start = i;
  bool in_quotes = false;
  while (i < body.size()) {
    // Whitespace ends a word only outside quotes, so '"new york"' is one word.
    if (!in_quotes && space_at(body, i) != 0) break;
    const char c = body[i];
    if (c == '"') {
      // Quote characters toggle the mode and are dropped from bytes, so 'a"b c"d' reads as the
      // single word 'ab cd'.
      in_quotes = !in_quotes;
      w.had_quotes = true;
      ++i;
      continue;
    }
    // Only a backslash before a quote or a backslash is an escape inside quotes; any other
    // backslash is kept as written.
    if (in_quotes && c == '\\' && i + 1 < body.size() && (body[i + 1] == '"' || body[i + 1] == '\\')) {
      w.bytes.push_back(body[i + 1]);
      w.quoted.push_back('1');
      i += 2;
      continue;
    }
    const std::size_t len = char_at(body, i);
    w.bytes.append(body.substr(i, len));
    // One flag per byte keeps the mask exactly as long as bytes, which find_unquoted indexes in
    // step with it.
    w.quoted.append(len, in_quotes ? '1' : '0');
    i += len;
  }
  w.raw = std::string(body.substr(start, i - start));
  // raw is set before this check so the message shows the whole word up to the end of the body.
  if (in_quotes) throw SyntaxError("unterminated quoted text: '" + w.raw + "'");
  return w;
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
  // Whitespace left before removed semicolons, as in 'STATS ;', stays in the body and is skipped
  // by the word loop.
  const std::string_view body = text.substr(begin, end - begin);

  std::vector<Token> tokens;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t len = space_at(body, i);
    if (len != 0) {
      i += len;
      continue;
    }
    Word w = read_word(body, i);
    // A lone unquoted ',' is a Comma, while a quoted "," stays an identifier.
    if (!w.had_quotes && w.bytes == ",") {
      tokens.push_back(Token::of(TokenKind::Comma));
      continue;
    }
    // A trailing unquoted comma is its own token (a lone "," already is).
    const bool comma = (w.bytes.size() > 1 || w.had_quotes) && !w.bytes.empty() && w.bytes.back() == ',' &&
                       w.quoted.back() == '0';
    // E.g. 'a,' gives Ident(a) then Comma, '"a,"' keeps the comma in the name, and 'a,b' stays one
    // word because words split only at whitespace.
    if (comma) {
      w.bytes.pop_back();
      w.quoted.pop_back();
      w.raw.pop_back();
    }
    tokens.push_back(word_token(w));
    if (comma) tokens.push_back(Token::of(TokenKind::Comma));
  }
  // Eof is appended even for empty or all-whitespace text, so the parser always has a final token
  // to report.
  tokens.push_back(Token::of(TokenKind::Eof));
  return tokens;
}

}  // namespace murv::sql
