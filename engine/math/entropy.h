// Shannon entropy of one count vector in bits.
#pragma once

#include <cstdint>

#include "engine/math/count_vector.h"

namespace murv::math {

// -sum (c_i / t) log2(c_i / t) over non-zero c_i; 0 when t is 0. Like the
// stored entropy it starts from negative zero, so a vector without non-zero
// counts but with a positive total (all values unknown) gives -0.0.
double entropy(CountVector counts, uint64_t total);

}  // namespace murv::math
