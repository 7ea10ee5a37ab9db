/*
 * Rejects a pair of count vectors whose lengths differ by throwing an EngineError.
 */
#include "engine/math/count_vector.h"

#include "engine/core/error.h"

namespace murv::math {

void require_same_length(CountVector p, CountVector q) {
  if (p.size() != q.size()) throw EngineError("vector lengths must match");
}

}  // namespace murv::math
