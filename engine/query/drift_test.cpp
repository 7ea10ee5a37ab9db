/*
 * Runs the drift tests on one variable between two slices. Each slice is resolved to a single
 * distribution, both are aligned onto common cells, and the homogeneity test, PSI and, for
 * histograms, the binned KS test all read those same cells.
 */
#include "engine/query/drift_test.h"

#include "engine/math/kolmogorov_smirnov.h"
#include "engine/math/psi.h"
#include "engine/query/alignment.h"
#include "engine/query/planner.h"

namespace murv::query {

DriftTestResult test_reprs(const core::DistributionRepr& a, const core::DistributionRepr& b) {
  const AlignedCounts aligned = align_reprs(a, b);
  DriftTestResult r;
  r.homogeneity = math::homogeneity_test(aligned.a, aligned.b);
  r.psi_ln = math::psi_ln(aligned.a, aligned.b, aligned.total_a, aligned.total_b);
  r.samples_a = aligned.total_a;
  r.samples_b = aligned.total_b;
  // KS needs ordered bins, so categorical pairs leave ks and p_ks empty; its p-value uses the KS
  // statistic together with both aligned totals.
  if (aligned.histogram) {
    r.ks = math::ks_binned_statistic(aligned.a, aligned.b);
    r.p_ks = math::ks_two_sample_p_value(*r.ks, aligned.total_a, aligned.total_b);
  }
  return r;
}

DriftTestResult execute_test(const storage::Database& db, std::string_view variable, const Slice& a,
                             const Slice& b) {
  const ResolvedDistribution ra = resolve_distribution(db, variable, a);
  const ResolvedDistribution rb = resolve_distribution(db, variable, b);
  return test_reprs(ra.dist.repr, rb.dist.repr);
}

}  // namespace murv::query
