// Count tables: rows of unsigned counts (one row per x value, one column per
// y value) with the total passed separately.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murv::math {

using CountTable = std::vector<std::vector<uint64_t>>;

// The part of a table that the dependence measures read, with its marginal
// sums. The width is the length of the first row; a shorter row counts 0 in
// its missing cells and a longer row's surplus cells are ignored.
struct TableShape {
  size_t rows = 0;     // min(requested rows, table.size())
  size_t columns = 0;  // length of the first row (0 when there is no row)
  std::vector<uint64_t> row_sums;
  std::vector<uint64_t> column_sums;

  bool empty() const { return rows == 0 || columns == 0; }
};

// Row and column sums (saturating) of the first `rows` rows of `table`.
TableShape table_shape(const CountTable& table, size_t rows);

// Cell (x, y) of the shape, 0 past the end of a short row.
inline uint64_t cell(const CountTable& table, size_t x, size_t y) {
  return y < table[x].size() ? table[x][y] : 0;
}

// -sum (s / total) log2(s / total) over non-zero sums.
double marginal_entropy(const std::vector<uint64_t>& sums, uint64_t total);

}  // namespace murv::math
