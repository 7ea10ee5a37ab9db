/*
 * Compares one variable between two slices. compare_reprs aligns the two representations and runs
 * every measure on the aligned vectors. It then adds the Wasserstein distance for histograms, or
 * the per-category movers for categories. execute_compare resolves both sides, builds the cache
 * key from their identities and versions, and computes and stores a result only on a miss. Side
 * order matters throughout: kl_ab, the sign of each shift and the cache key all distinguish A from
 * B.
 */
#include "engine/query/compare.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

#include "engine/core/error.h"
#include "engine/math/entropy.h"
#include "engine/math/hellinger.h"
#include "engine/math/jsd.h"
#include "engine/math/kl_divergence.h"
#include "engine/math/psi.h"
#include "engine/math/wasserstein.h"
#include "engine/query/planner.h"
#include "engine/query/alignment.h"

namespace murv::query {

namespace {

double share(uint64_t count, uint64_t total) {
  // A zero total gives every share 0 instead of dividing by zero.
  return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

// This category's own term of the Jensen-Shannon divergence.
double jsd_term(double pa, double pb) {
  const double m = (pa + pb) * 0.5;
  // A side with zero probability adds nothing, because 0·log 0 is taken as 0. For example, pa =
  // 0.5 and pb = 0 give m = 0.25 and a term of 0.5·0.5·log2(2) = 0.25.
  if (!(m > 0.0)) return 0.0;
  double c = 0.0;
  if (pa > 0.0) c += 0.5 * pa * std::log2(pa / m);
  if (pb > 0.0) c += 0.5 * pb * std::log2(pb / m);
  return c;
}

std::vector<CategoryShift> top_movers(const AlignedCounts& aligned, uint64_t ta,
                                      uint64_t tb) {
  std::vector<CategoryShift> out;
  // With both totals zero there are no movers. With only one total zero, that side's proportions
  // are all 0.
  if (ta == 0 && tb == 0) return out;
  out.reserve(aligned.categories.size());
  for (size_t i = 0; i < aligned.categories.size(); ++i) {
    CategoryShift s;
    s.category = aligned.categories[i];
    s.proportion_a = share(aligned.a[i], ta);
    s.proportion_b = share(aligned.b[i], tb);
    // A positive shift means the category's share grew from A to B.
    s.shift = s.proportion_b - s.proportion_a;
    s.contribution = jsd_term(s.proportion_a, s.proportion_b);
    out.push_back(std::move(s));
  }
  // Largest magnitude first; ties keep the union (name) order.
  std::stable_sort(out.begin(), out.end(), [](const CategoryShift& x, const CategoryShift& y) {
    // strong_order gives a total order even for NaN, which stable_sort needs. For example, shifts
    // −0.3, 0.2 and 0.3 sort as −0.3 and 0.3 in union order, then 0.2.
    return std::strong_order(std::fabs(x.shift), std::fabs(y.shift)) > 0;
  });
  return out;
}

// Every measure of two aligned vectors with their totals.
void measure(CompareResult& r, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
             uint64_t ta, uint64_t tb) {
  r.jsd = math::jsd(a, b, ta, tb);
  r.kl_ab = math::kl_divergence(a, b, ta, tb);
  r.kl_ba = math::kl_divergence(b, a, tb, ta);
  r.entropy_a = math::entropy(a, ta);
  r.entropy_b = math::entropy(b, tb);
  r.hellinger = math::hellinger(a, b, ta, tb);
  r.psi = math::psi(a, b, ta, tb);
  r.samples_a = ta;
  r.samples_b = tb;
  r.sufficient_samples = ta >= 30 && tb >= 30;

  // Effective sample size of the pair; the interval collapses when it is 0.
  const uint64_t sum = ta + tb < ta ? UINT64_MAX : ta + tb;
  const double n = (static_cast<double>(ta) * static_cast<double>(tb)) /
                   static_cast<double>(std::max<uint64_t>(sum, 1));
  double h = 0.0;
  if (n > 0.0) {
    // The floors of 1e-12 keep the interval from collapsing when jsd is exactly 0 or 1. For
    // example, jsd = 0.1 and n = 75 give h = 1.96·√(0.09/75) ≈ 0.068, so the interval is about
    // [0.032, 0.168].
    h = 1.96 * std::sqrt(std::max(r.jsd, 1e-12) * std::max(1.0 - r.jsd, 1e-12) / n);
  }
  // Both ends are clamped to [0, 1].
  r.ci_low = std::max(r.jsd - h, 0.0);
  r.ci_high = std::min(r.jsd + h, 1.0);
}

}  // namespace

CompareResult compare_reprs(const core::DistributionRepr& a, const core::DistributionRepr& b) {
  CompareResult r;
  const AlignedCounts aligned = align_reprs(a, b);
  measure(r, aligned.a, aligned.b, aligned.total_a, aligned.total_b);
  if (aligned.histogram) {
    r.wasserstein =
        math::wasserstein(aligned.a, aligned.b, aligned.total_a, aligned.total_b, aligned.lo, aligned.hi, aligned.bins);
  } else {
    r.top_movers = top_movers(aligned, aligned.total_a, aligned.total_b);
  }
  return r;
}

CompareResult execute_compare(const storage::Database& db, QueryCache& cache, std::string_view variable,
                              const Dimensions& dims_a, const Dimensions& dims_b) {
  const ResolvedDistribution a = resolve_distribution(db, variable, dims_a);
  const ResolvedDistribution b = resolve_distribution(db, variable, dims_b);
  const CompareCacheKey key = compare_cache_key(a, b);
  // The key holds each side's version, so a side that has received new counts misses and is
  // recomputed.
  if (auto cached = cache.get_compare(key)) return std::move(*cached);
  CompareResult r = compare_reprs(a.dist.repr, b.dist.repr);
  // A comparison that throws never reaches this line, so no failure is cached.
  cache.put_compare(key, r);
  return r;
}

}  // namespace murv::query
