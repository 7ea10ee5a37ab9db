// Two distributions of one variable put side by side, cell by cell, so that
// every measure and test reads the same vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/distribution.h"

namespace murv::query {

// The name under which unknown values take part in a comparison.
inline constexpr const char* kUnknownCategory = "unknown";

struct AlignedCounts {
  bool histogram = false;
  // Histograms: the common bins, equal-width over [lo, hi].
  double lo = 0.0;
  double hi = 0.0;
  uint64_t bins = 0;
  // Categorical: the union of names, ascending by UTF-8 bytes.
  std::vector<std::string> categories;
  std::vector<uint64_t> a;
  std::vector<uint64_t> b;
  // What the measures normalise by: the rebinned totals for histograms,
  // the stored totals for categories.
  uint64_t total_a = 0;
  uint64_t total_b = 0;
};

// Histograms are rebinned onto the union range with the larger bin count.
// Categories are aligned on their union; when either side has unknown
// values they join as one more category "unknown" (added to a stored
// category of that name), so that the vectors account for the whole totals.
// Throws "type mismatch for compare" and "failed to rebin A" / "B".
AlignedCounts align_reprs(const core::DistributionRepr& a, const core::DistributionRepr& b);

// One distribution's cells as a comparison sees them: bins, or categories
// with the unknown values as one more (when there are any). Its entropy is
// the one a comparison reports for that side.
std::vector<uint64_t> compared_counts(const core::DistributionRepr& repr);

}  // namespace murv::query
