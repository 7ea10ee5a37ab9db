// Number text for result cells. Never exponent form; NaN prints "NaN" and
// infinities "inf" / "-inf".
#pragma once

#include <cstdint>
#include <string>

namespace murv::sql {

// Exactly `decimals` digits after the point (0 when negative), the double's
// exact value rounded to the nearest such decimal (ties to even). The sign of
// negative zero and of negative values that round to zero is kept:
// fixed(-0.0, 6) is "-0.000000", fixed(-0.00001, 4) is "-0.0000".
std::string fixed(double v, int decimals);

// fixed() with the sign always written: "+0.0312", "-0.0040", "+inf". NaN is
// "NaN" without a sign.
std::string signed_fixed(double v, int decimals);

// Right-aligned in a field of `width` characters, never cut.
std::string right_align(std::uint64_t v, int width = 6);

// fraction * 100 with one decimal and a "%": 0.25 gives "25.0%".
std::string percent(double fraction);

// The shortest decimal text that reads back as `v`, without exponent and
// without ".0" for integral values: 100.0 gives "100", 0.1 + 0.2 gives
// "0.30000000000000004", -0.0 gives "-0".
std::string shortest(double v);

// An entropy in bits with 4 decimals; negative zero (a distribution of
// unknown values only) prints as 0.0000.
std::string bits(double v);

// At most `digits` significant digits, trailing zeros dropped, never an
// exponent: significant(0.33733300000000005, 10) is "0.337333".
std::string significant(double v, int digits);

// A p-value as Python's "{:.3g}" writes it: "0.0123", "1.23e-05", "1",
// "nan".
std::string p_value(double v);

}  // namespace murv::sql
