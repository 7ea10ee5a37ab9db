// Records of the dependence questions: mutual information conditioned on a
// dimension, and variable pairs ranked by mutual information. Fields are in
// their fixed declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murv::query {

// The joint of two variables at one value of the conditioning dimension.
struct DimensionMI {
  std::string value;
  double mi = 0.0;   // bits
  double nmi = 0.0;
  double cramers_v = 0.0;
  uint64_t samples = 0;  // the joint's total_count
  bool operator==(const DimensionMI&) const = default;
};

struct CondMutualInfoResult {
  std::string dimension;
  // Values with a non-empty joint, ascending byte order.
  std::vector<DimensionMI> per_value;
  // sum of (samples / total_samples) * mi; 0 when total_samples is 0.
  double cmi = 0.0;
  uint64_t total_samples = 0;
  bool operator==(const CondMutualInfoResult&) const = default;
};

// One stored joint of a declared pair; the names are as declared.
struct VariablePairCorrelation {
  std::string variable_a;
  std::string variable_b;
  // The joint's slice: "name:value/..." over all slices, the bare value over
  // one dimension; absent for the empty key.
  std::optional<std::string> dimension;
  double mi = 0.0;
  double nmi = 0.0;
  double cramers_v = 0.0;
  uint64_t samples = 0;
  bool operator==(const VariablePairCorrelation&) const = default;
};

struct CorrelationReport {
  // Largest mi first, at most the limit.
  std::vector<VariablePairCorrelation> correlations;
  std::optional<std::string> over;
  // Stored joints examined, before the limit.
  uint64_t pairs_tested = 0;
  bool operator==(const CorrelationReport&) const = default;
};

}  // namespace murv::query
