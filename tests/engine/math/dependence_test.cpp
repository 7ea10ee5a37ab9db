#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/math/cramers_v.h"
#include "engine/math/mutual_info.h"

namespace murv::math {
namespace {

TEST(DependenceTest, HandComputedValues) {
  const double log2_3 = std::log2(3.0);
  // [[30, 10], [10, 30]] over its cell sum 80: cells 3/8 and 1/8, marginals 1/2.
  const double mi_30_10 = 0.75 * std::log2(1.5) - 0.25;
  struct Case {
    const char* name;
    CountTable table;
    size_t rows;
    uint64_t total;
    double mi, nmi, v;
  } cases[] = {
      {"one cell", {{7}}, 1, 7, 0, 0, 0},
      {"all counts in one cell of 2x2", {{0, 0}, {0, 9}}, 2, 9, 0, 0, 0},
      {"diagonal", {{50, 0}, {0, 50}}, 2, 100, 1, 1, 1},
      {"equal counts", {{25, 25}, {25, 25}}, 2, 100, 0, 0, 0},
      {"1 x n", {{1, 2, 3}}, 1, 6, 0, 0, 0},
      {"n x 1", {{1}, {2}, {3}}, 3, 6, 0, 0, 0},
      {"partial dependence", {{30, 10}, {10, 30}}, 2, 80, mi_30_10, mi_30_10, 0.5},
      // Total twice the cell sum: cells 3/16 and 1/16 against marginals 1/4;
      // chi2 = 2 * 20^2 / 10 with expected counts 1600 / 160.
      {"total above the cell sum", {{30, 10}, {10, 30}}, 2, 160,
       0.375 * log2_3, 0.375 * log2_3, std::sqrt(0.5)},
      // Total below the cell sum: every p(x, y) = p(x) = p(y) = 1, so no
      // information, while chi2 / total = 2 puts V at sqrt(2), clamped.
      {"V clamped to one", {{50, 0}, {0, 50}}, 2, 50, 0, 0, 1},
      {"zero total", {{50, 0}, {0, 50}}, 2, 0, 0, 0, 0},
      {"zero rows", {{50, 0}, {0, 50}}, 0, 100, 0, 0, 0},
      {"empty first row", {{}, {1, 2}}, 2, 3, 0, 0, 0},
      {"empty table", {}, 3, 10, 0, 0, 0},
      // Only the first row is used: a 1 x 2 table with p(x) = p(y) = 1/2,
      // whose row and column entropies are both 0.5 bits.
      {"fewer rows than the table", {{50, 0}, {0, 50}}, 1, 100, 0.5, 1, 0},
      {"more rows than the table", {{50, 0}, {0, 50}}, 5, 100, 1, 1, 1},
      {"surplus cells ignored", {{50, 0}, {0, 50, 99}}, 2, 100, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(mutual_information(c.table, c.rows, c.total), c.mi, 1e-12);
    EXPECT_NEAR(normalized_mutual_information(c.table, c.rows, c.total), c.nmi, 1e-12);
    EXPECT_NEAR(cramers_v(c.table, c.rows, c.total), c.v, 1e-12);
  }
}

TEST(DependenceTest, ShortRowActsAsZeroPadded) {
  // A short row's missing cells are zero counts: every measure agrees with
  // the padded table. Cramér's V of [[5, 5], [10, 0]] is sqrt(1/3); dropping
  // the missing cell from chi2 instead would give sqrt(5/24).
  const CountTable ragged{{5, 5}, {10}};
  const CountTable padded{{5, 5}, {10, 0}};
  EXPECT_DOUBLE_EQ(cramers_v(ragged, 2, 20), std::sqrt(1.0 / 3.0));
  EXPECT_DOUBLE_EQ(cramers_v(ragged, 2, 20), cramers_v(padded, 2, 20));
  EXPECT_DOUBLE_EQ(mutual_information(ragged, 2, 20), mutual_information(padded, 2, 20));
  EXPECT_DOUBLE_EQ(normalized_mutual_information(ragged, 2, 20),
                   normalized_mutual_information(padded, 2, 20));
}

}  // namespace
}  // namespace murv::math
