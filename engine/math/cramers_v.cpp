/*
 * Computes Cramér's V from the row and column sums that table_shape derives. Pearson's chi-squared
 * adds (observed - expected)^2 / expected over every row and column, and the result is divided by
 * total times k before taking the root. For example, the diagonal 2 x 2 table [[5,0],[0,5]] with
 * total 10 has every expected count 2.5, so chi2 = 4 * 2.5 = 10, k = 1 and V = 1.
 */
#include "engine/math/cramers_v.h"

#include <algorithm>
#include <cmath>

namespace murv::math {

double cramers_v(const CountTable& table, size_t rows, uint64_t total) {
  const TableShape shape = table_shape(table, rows);
  if (total == 0 || shape.empty()) return 0.0;
  const size_t k = std::min(shape.columns - 1, shape.rows - 1);
  if (k == 0) return 0.0;

  const double t = static_cast<double>(total);
  double chi2 = 0.0;
  for (size_t x = 0; x < shape.rows; ++x) {
    for (size_t y = 0; y < shape.columns; ++y) {
      const double e = static_cast<double>(shape.column_sums[y]) *
                       static_cast<double>(shape.row_sums[x]) / t;
      if (!(e > 0.0)) continue;
      // A short row's missing cells are observed zeros, as if padded.
      const double d = static_cast<double>(cell(table, x, y)) - e;
      chi2 += d * d / e;
    }
  }
  const double v = std::sqrt(chi2 / (t * static_cast<double>(k)));
  return std::min(v, 1.0);
}

}  // namespace murv::math
