// Records produced by the query engine. Fields are in their fixed
// declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murv::query {

// How one category moved between two categorical distributions.
struct CategoryShift {
  std::string category;
  double proportion_a = 0.0;  // count in A / total of A (0 for an empty A)
  double proportion_b = 0.0;
  double shift = 0.0;  // proportion_b - proportion_a
  // This category's own term of the Jensen-Shannon divergence.
  double contribution = 0.0;
  bool operator==(const CategoryShift&) const = default;
};

struct CompareResult {
  // Histograms only: over the common bins.
  std::optional<double> wasserstein;
  // Categorical only: one per union category, largest |shift| first.
  std::vector<CategoryShift> top_movers;
  // Approximate 95% interval around jsd.
  double ci_low = 0.0;
  double ci_high = 0.0;
  bool sufficient_samples = false;  // both sides have at least 30 samples
  double jsd = 0.0;
  double kl_ab = 0.0;
  double kl_ba = 0.0;
  double entropy_a = 0.0;
  double entropy_b = 0.0;
  double hellinger = 0.0;
  double psi = 0.0;
  // Totals the measures normalised by (rebinned totals for histograms).
  uint64_t samples_a = 0;
  uint64_t samples_b = 0;
  bool operator==(const CompareResult&) const = default;
};

// A step between two consecutive time buckets that exceeded the threshold.
struct DriftEvent {
  std::string from_time;
  std::string to_time;
  std::string message;
  double jsd = 0.0;
  bool operator==(const DriftEvent&) const = default;
};

struct TrackResult {
  std::vector<std::string> times;  // ascending byte order
  std::vector<double> entropies;   // entropy of each bucket's slice
  std::vector<uint64_t> samples;   // samples of each bucket's slice
  std::vector<double> drifts;      // drifts[k]: jsd from times[k] to times[k + 1]
  std::vector<DriftEvent> drift_events;
  bool operator==(const TrackResult&) const = default;
};

// One variable's part in the difference between two slices.
struct VariableContribution {
  std::string variable;
  std::vector<CategoryShift> top_movers;
  double jsd = 0.0;
  double contribution = 0.0;  // jsd / sum of all jsd (0 when that sum is not positive)
  double entropy_a = 0.0;
  double entropy_b = 0.0;
  uint64_t samples_a = 0;
  uint64_t samples_b = 0;
  // With tests: the chi-squared p-value of homogeneity, and the same
  // adjusted across all variables (Benjamini-Hochberg).
  std::optional<double> p_value;
  std::optional<double> p_adjusted;
  bool operator==(const VariableContribution&) const = default;
};

// Every schema variable, largest jsd first, and the sum of their jsd.
struct ExplainResult {
  std::vector<VariableContribution> contributions;
  double total = 0.0;
};

}  // namespace murv::query
