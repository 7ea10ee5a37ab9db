// Significance tests of one variable between two slices: the same aligned
// cells as a comparison, with test statistics, p-values and effect sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/distribution.h"
#include "engine/math/homogeneity_test.h"
#include "engine/query/slice.h"
#include "engine/storage/database.h"

namespace murv::query {

struct DriftTestResult {
  math::HomogeneityTest homogeneity;
  // Histograms only: the binned two-sample KS statistic and its asymptotic
  // p-value.
  std::optional<double> ks;
  std::optional<double> p_ks;
  double psi_ln = 0.0;
  uint64_t samples_a = 0;
  uint64_t samples_b = 0;
};

// Tests on the cells of align_reprs (unknown values as a category).
DriftTestResult test_reprs(const core::DistributionRepr& a, const core::DistributionRepr& b);

// Resolves both slices (the database's own lookups find the members) and
// tests them.
DriftTestResult execute_test(const storage::Database& db, std::string_view variable, const Slice& a,
                             const Slice& b);

}  // namespace murv::query
