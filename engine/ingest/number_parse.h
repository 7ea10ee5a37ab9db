// Text to double conversion with the grammar the system accepts for numbers
// written as text: an optional sign, then decimal digits with an optional
// fraction and exponent ("1", "-2.5", "1.", ".5", "3e-7", "+4E2"), or the
// words inf, infinity and nan in any letter case. Nothing may surround the
// number (no spaces), hex is not accepted and the empty text is rejected.
// Values beyond the double range become infinities, tiny ones zero.
#pragma once

#include <optional>
#include <string_view>

namespace murv::ingest {

std::optional<double> parse_f64(std::string_view text);

}  // namespace murv::ingest
