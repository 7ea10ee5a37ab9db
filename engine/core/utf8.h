// Small UTF-8 helpers for names, statement text and result cells. Input may hold
// invalid UTF-8; such bytes are treated as one character each and are never
// an error.
#pragma once

#include <cstddef>
#include <string_view>

namespace murv::core {

// Decodes the scalar value starting at s[pos]. Returns its byte length and
// stores it in *cp, or returns 0 when the bytes there are not a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t* cp);

// Number of characters: one per well-formed scalar value, one per byte that
// is not part of one.
std::size_t count_chars(std::string_view s);

// Whether `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

}  // namespace murv::core
