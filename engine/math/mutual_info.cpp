/*
 * Each public function builds the table shape once and hands it to the internal overload. That
 * overload reads only cells inside both the row's own length and the shape's column count, so
 * cells past a short row add nothing. normalized_mutual_information divides by the smaller result
 * of marginal_entropy over the row and column sums. For example, [[5,0],[0,5]] with total 10 has
 * two non-zero cells, each with p = 0.5 and px = py = 0.5. Each adds 0.5 * log2(2), so the mutual
 * information is 1 bit.
 */
#include "engine/math/mutual_info.h"

#include <algorithm>
#include <cmath>

namespace murv::math {

namespace {

double mutual_information(const CountTable& table, const TableShape& shape, uint64_t total) {
  const double t = static_cast<double>(total);
  double sum = 0.0;
  for (size_t x = 0; x < shape.rows; ++x) {
    const size_t width = std::min(table[x].size(), shape.columns);
    for (size_t y = 0; y < width; ++y) {
      const uint64_t c = table[x][y];
      if (c == 0) continue;
      const double pxy = static_cast<double>(c) / t;
      const double px = static_cast<double>(shape.row_sums[x]) / t;
      const double py = static_cast<double>(shape.column_sums[y]) / t;
      sum += pxy * std::log2(pxy / (px * py));
    }
  }
  return sum;
}

}  // namespace

double mutual_information(const CountTable& table, size_t rows, uint64_t total) {
  const TableShape shape = table_shape(table, rows);
  if (total == 0 || shape.empty()) return 0.0;
  return mutual_information(table, shape, total);
}

double normalized_mutual_information(const CountTable& table, size_t rows, uint64_t total) {
  const TableShape shape = table_shape(table, rows);
  if (total == 0 || shape.empty()) return 0.0;
  const double mi = mutual_information(table, shape, total);
  const double d = std::min(marginal_entropy(shape.row_sums, total),
                            marginal_entropy(shape.column_sums, total));
  if (!(d > 0.0)) return 0.0;
  return std::min(std::max(mi / d, 0.0), 1.0);
}

}  // namespace murv::math
