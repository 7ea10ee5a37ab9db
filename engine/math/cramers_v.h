// Cramér's V of a two-variable count table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/math/count_table.h"

namespace murv::math {

// sqrt(chi2 / (total * k)) with k = min(columns - 1, rows - 1), clamped to at
// most 1. Expected counts are row sum * column sum / total with the passed
// total; cells with expected count 0 are skipped. No bias correction. 0 when
// total or rows is 0, the first row is empty, or the table has a single row
// or column.
double cramers_v(const CountTable& table, size_t rows, uint64_t total);

}  // namespace murv::math
