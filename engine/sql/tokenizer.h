// Turns statement text into tokens. Words are separated by Unicode
// whitespace; each word becomes a keyword, an identifier, a dimension
// reference (a word with a colon) or an unsigned number, and a trailing comma
// becomes its own Comma token. Double quotes make text literal: inside them
// white space, ":", "/" and "," are part of the name or value; a backslash
// before a quote or a backslash makes it literal. A word with quotes is never a keyword
// or a number. A dimension reference is split into pairs at every unquoted
// "/", each pair at its first unquoted ":".
#pragma once

#include <string_view>
#include <vector>

#include "engine/sql/syntax_error.h"
#include "engine/sql/token.h"

namespace murv::sql {

// Returns the tokens of `text`, always ending with Eof. Throws SyntaxError
// with "invalid dimension reference: '{word}'" for a word whose first colon
// leaves an unquoted empty name or value, "invalid reference segment '{}'"
// for a later pair without ":", and "unterminated quoted text: '{word}'".
std::vector<Token> tokenize(std::string_view text);

}  // namespace murv::sql
