#include "engine/math/entropy.h"

#include <cmath>

namespace murv::math {

double entropy(CountVector counts, uint64_t total) {
  if (total == 0) return 0.0;
  double h = -0.0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    const double p = proportion(c, total);
    h -= p * std::log2(p);
  }
  return h;
}

}  // namespace murv::math
