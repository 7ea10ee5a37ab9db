// Texts quoted for messages: a name or value shown inside an error stays
// readable and unambiguous whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace murv::core {

// A text as a quoted debug string: '"' and '\' get a backslash, \n \r \t \0
// are written as such, other control characters (C0, DEL and C1) as
// \u{hex}, bytes that are not valid UTF-8 as \xHH.
std::string debug_quote(std::string_view text);

}  // namespace murv::core
