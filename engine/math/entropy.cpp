#include "engine/math/entropy.h"

#include "engine/core/distribution.h"

namespace murv::math {

// One definition of entropy serves stored and computed distributions alike,
// so a slice summed at query time and a stored one agree to the last bit.
double entropy(CountVector counts, uint64_t total) { return core::stored_entropy(counts, total); }

}  // namespace murv::math
