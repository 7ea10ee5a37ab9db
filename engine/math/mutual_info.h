// Mutual information of a two-variable count table, in bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/math/count_table.h"

namespace murv::math {

// sum over non-zero cells of p(x,y) log2(p(x,y) / (p(x) p(y))), where every
// proportion divides by `total` (not renormalised to the cell sum) and the
// marginals are the row and column sums of the first `rows` rows. 0 when
// total or rows is 0 or the first row is empty. Not clamped.
double mutual_information(const CountTable& table, size_t rows, uint64_t total);

// Mutual information divided by the smaller of the row and column entropies,
// clamped to [0, 1]; 0 when that entropy is not positive.
double normalized_mutual_information(const CountTable& table, size_t rows, uint64_t total);

}  // namespace murv::math
