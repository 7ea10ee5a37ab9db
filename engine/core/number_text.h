// Fixed-point number text, shared by messages and result cells.
#pragma once

#include <string>

namespace murv::core {

// Exactly `decimals` digits after the point, from the double's exact value
// rounded to nearest (ties to even); "NaN", "inf" and "-inf" for the
// non-finite values; the sign of negative zero is kept.
std::string fixed_decimals(double v, int decimals);

}  // namespace murv::core
