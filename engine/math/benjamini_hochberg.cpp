/*
 * Benjamini-Hochberg adjusted p-values, returned in input order.
 */
#include "engine/math/benjamini_hochberg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace murv::math {

std::vector<double> benjamini_hochberg(const std::vector<double>& p_values) {
  std::vector<double> out(p_values.size(), std::nan(""));
  std::vector<size_t> order;
  for (size_t i = 0; i < p_values.size(); ++i) {
    if (!std::isnan(p_values[i])) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return p_values[x] < p_values[y]; });
  const double m = static_cast<double>(order.size());
  double running = 1.0;
  // Walks from the largest p downward, keeping a running minimum from 1. For [0.01, 0.04, 0.03]
  // the ranks give 0.04, then min(0.045, 0.04), then 0.03, so the output is [0.03, 0.04, 0.04].
  for (size_t r = order.size(); r-- > 0;) {
    const double scaled = p_values[order[r]] * m / static_cast<double>(r + 1);
    running = std::min(running, scaled);
    out[order[r]] = running;
  }
  return out;
}

}  // namespace murv::math
