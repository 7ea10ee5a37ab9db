// Turns statement text into tokens. Words are separated by Unicode
// whitespace; each word becomes a keyword, an identifier, a dimension
// reference (a word with a colon) or an unsigned number, and a trailing comma
// becomes its own Comma token.
#pragma once

#include <string_view>
#include <vector>

#include "engine/sql/syntax_error.h"
#include "engine/sql/token.h"

namespace murv::sql {

// Returns the tokens of `text`, always ending with Eof. Throws SyntaxError
// with "invalid dimension reference: '{word}'" for a word whose first colon
// is its first or last character.
std::vector<Token> tokenize(std::string_view text);

}  // namespace murv::sql
