// Randomized check of jsd, hellinger and entropy against reference formulas
// that are written differently from the library's (entropy identities, long
// double), over vectors with empty bins, unknown values and zero totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/math/entropy.h"
#include "engine/math/hellinger.h"
#include "engine/math/jsd.h"

namespace murv::math {
namespace {

using Counts = std::vector<uint64_t>;

long double proportion_ref(uint64_t c, uint64_t t) {
  return t == 0 ? 0.0L : static_cast<long double>(c) / static_cast<long double>(t);
}

long double x_log2_x(long double x) { return x > 0 ? x * std::log2(x) : 0.0L; }

// H = (S / t) log2 t - (1 / t) sum c log2 c, S the sum of the counts (below
// t when some values are unknown).
long double entropy_ref(const Counts& c, uint64_t t) {
  if (t == 0) return 0;
  long double sum = 0, sum_c_log_c = 0;
  for (uint64_t n : c) {
    sum += static_cast<long double>(n);
    sum_c_log_c += x_log2_x(static_cast<long double>(n));
  }
  const long double lt = static_cast<long double>(t);
  return (sum * std::log2(lt) - sum_c_log_c) / lt;
}

// JSD = H(M) - (H(P) + H(Q)) / 2, which holds pointwise even when the
// proportions sum to less than 1.
long double jsd_ref(const Counts& p, const Counts& q, uint64_t t_p, uint64_t t_q) {
  long double h_m = 0, h_p = 0, h_q = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const long double a = proportion_ref(p[i], t_p);
    const long double b = proportion_ref(q[i], t_q);
    h_m -= x_log2_x((a + b) / 2);
    h_p -= x_log2_x(a);
    h_q -= x_log2_x(b);
  }
  const long double j = h_m - (h_p + h_q) / 2;
  return j < 0 ? 0 : (j > 1 ? 1 : j);
}

// Squared distance: H^2 = (sum P + sum Q) / 2 - sum sqrt(P Q). Compared as
// squares, since near 0 the subtraction leaves too few digits for its root.
long double hellinger_sq_ref(const Counts& p, const Counts& q, uint64_t t_p, uint64_t t_q) {
  if (t_p == 0 || t_q == 0) return (t_p == 0 && t_q == 0) ? 0 : 1;
  long double sp = 0, sq = 0, bc = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const long double a = proportion_ref(p[i], t_p);
    const long double b = proportion_ref(q[i], t_q);
    sp += a;
    sq += b;
    bc += std::sqrt(a * b);
  }
  return (sp + sq) / 2 - bc;
}

class RandomCounts {
 public:
  explicit RandomCounts(uint64_t seed) : rng_(seed) {}

  uint64_t below(uint64_t n) { return rng_() % n; }

  // A vector of `n` counts, about a third of them zero, sometimes large.
  Counts vector(size_t n) {
    Counts c(n);
    const uint64_t scale = below(4) == 0 ? 1'000'000'000'000ULL : 1000;
    for (uint64_t& x : c) x = below(3) == 0 ? 0 : below(scale) + 1;
    if (below(10) == 0) std::fill(c.begin(), c.end(), 0);
    return c;
  }

  // The total a distribution would carry: the counts plus, sometimes,
  // unknown values; 0 when nothing was counted.
  uint64_t total(const Counts& c) {
    uint64_t t = 0;
    for (uint64_t x : c) t += x;
    if (below(3) == 0) t += below(1000);
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(MeasurePropertyTest, AgreeWithReferenceFormulas) {
  RandomCounts gen(20240611);
  constexpr double kTol = 1e-12;
  for (int iter = 0; iter < 4000; ++iter) {
    const size_t n = gen.below(12);
    const Counts p = gen.vector(n);
    const Counts q = gen.vector(n);
    const uint64_t t_p = gen.total(p);
    const uint64_t t_q = gen.total(q);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << " n " << n << " t_p " << t_p
                                      << " t_q " << t_q);

    const double j = jsd(p, q, t_p, t_q);
    EXPECT_NEAR(j, static_cast<double>(jsd_ref(p, q, t_p, t_q)), kTol);
    EXPECT_GE(j, 0.0);
    EXPECT_LE(j, 1.0);
    EXPECT_EQ(j, jsd(q, p, t_q, t_p));

    const double h = hellinger(p, q, t_p, t_q);
    EXPECT_NEAR(h * h, static_cast<double>(hellinger_sq_ref(p, q, t_p, t_q)), kTol);
    EXPECT_GE(h, 0.0);
    EXPECT_LE(h, 1.0 + kTol);
    EXPECT_EQ(h, hellinger(q, p, t_q, t_p));

    const long double e_ref = entropy_ref(p, t_p);
    EXPECT_NEAR(entropy(p, t_p), static_cast<double>(e_ref), kTol * (1 + std::fabs(e_ref)));
    EXPECT_GE(entropy(p, t_p), 0.0);
  }
}

}  // namespace
}  // namespace murv::math
