/*
 * Computes saturating row and column sums over a count table's first rows, and the base-2 entropy
 * of marginal sums.
 */
#include "engine/math/count_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murv::math {

namespace {

// An unsigned sum that wrapped is smaller than x, and it is then clamped to the maximum.
uint64_t saturating_add(uint64_t x, uint64_t y) {
  const uint64_t s = x + y;
  return s < x ? std::numeric_limits<uint64_t>::max() : s;
}

}  // namespace

TableShape table_shape(const CountTable& table, size_t rows) {
  TableShape shape;
  shape.rows = std::min(rows, table.size());
  // The width is taken from the first row, so cells past it in longer rows never enter the sums.
  shape.columns = shape.rows == 0 ? 0 : table[0].size();
  shape.row_sums.assign(shape.rows, 0);
  shape.column_sums.assign(shape.columns, 0);
  for (size_t x = 0; x < shape.rows; ++x) {
    const size_t width = std::min(table[x].size(), shape.columns);
    for (size_t y = 0; y < width; ++y) {
      shape.row_sums[x] = saturating_add(shape.row_sums[x], table[x][y]);
      shape.column_sums[y] = saturating_add(shape.column_sums[y], table[x][y]);
    }
  }
  return shape;
}

double marginal_entropy(const std::vector<uint64_t>& sums, uint64_t total) {
  const double t = static_cast<double>(total);
  double h = 0.0;
  for (uint64_t s : sums) {
    // A zero sum is skipped because 0 * log2(0) would give NaN; sums [1, 1] with total 2 give 1
    // bit.
    if (s == 0) continue;
    const double p = static_cast<double>(s) / t;
    h -= p * std::log2(p);
  }
  return h;
}

}  // namespace murv::math
