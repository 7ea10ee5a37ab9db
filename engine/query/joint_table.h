// A joint's counts as the table that the dependence measures read.
#pragma once

#include <cstdint>

#include "engine/core/distribution.h"
#include "engine/math/count_table.h"

namespace murv::query {

struct JointTable {
  math::CountTable table;
  uint64_t total = 0;  // the joint's total_count, not the cell sum
};

// Grids and contingency tables give their counts; conditional histograms
// give one row per histogram (its bin_counts, or counts when categorical).
JointTable joint_table(const core::JointRepr& repr);

// The three measures of one joint table.
struct JointMeasures {
  double mi = 0.0;
  double nmi = 0.0;
  double cramers_v = 0.0;
};
JointMeasures joint_measures(const JointTable& t);

}  // namespace murv::query
