#include "engine/math/rebin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace murv::math {

namespace {

// Integral double to int64 with saturation; NaN gives 0.
int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Target bin index for floor(x), clamped to [0, k - 1].
uint64_t target_index(double x, uint64_t k) {
  const int64_t i = saturating_i64(std::floor(x));
  if (i < 0) return 0;
  return std::min(static_cast<uint64_t>(i), k - 1);
}

// Rounded count: negative or NaN gives 0, 2^64 or more the largest count.
uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Counts saturate instead of wrapping: a corrupt source cannot turn a huge
// count into a small one.
uint64_t saturating_add(uint64_t x, uint64_t y) {
  const uint64_t s = x + y;
  return s < x ? std::numeric_limits<uint64_t>::max() : s;
}

}  // namespace

std::optional<core::DistributionRepr> rebin_histogram(const core::DistributionRepr& h,
                                                      uint64_t k, double a, double b) {
  const core::DistributionRepr::Histogram* src = h.histogram();
  if (src == nullptr || k == 0) return std::nullopt;

  std::vector<uint64_t> out(k, 0);
  const double w_s = (src->max - src->min) / static_cast<double>(src->bin_counts.size());
  const double w_t = (b - a) / static_cast<double>(k);
  for (size_t i = 0; i < src->bin_counts.size(); ++i) {
    const uint64_t c = src->bin_counts[i];
    if (c == 0) continue;
    const double lo = static_cast<double>(i) * w_s + src->min;
    const double hi = lo + w_s;
    const uint64_t first = target_index((lo - a) / w_t, k);
    const uint64_t last = target_index((hi - a) / w_t, k);
    for (uint64_t j = first; j <= last; ++j) {
      const double t_lo = static_cast<double>(j) * w_t + a;
      const double t_hi = t_lo + w_t;
      // fmin/fmax ignore a NaN operand.
      const double overlap = std::fmin(hi, t_hi) - std::fmax(lo, t_lo);
      const double fraction = std::fmax(overlap, 0.0) / w_s;
      if (fraction <= 0.0) continue;  // NaN goes on and rounds to 0
      out[j] = saturating_add(out[j], saturating_u64(std::round(fraction * static_cast<double>(c))));
    }
  }

  uint64_t total = 0;
  for (uint64_t c : out) total = saturating_add(total, c);
  return core::DistributionRepr{core::DistributionRepr::Histogram{a, b, std::move(out), total}};
}

AlignedCategories align_categorical(std::span<const std::string> cats_a, CountVector counts_a,
                                    std::span<const std::string> cats_b, CountVector counts_b) {
  // std::string orders by unsigned bytes, i.e. by UTF-8 bytes.
  std::map<std::string, std::pair<uint64_t, uint64_t>> merged;
  for (size_t i = 0; i < cats_a.size(); ++i) {
    merged[cats_a[i]].first = i < counts_a.size() ? counts_a[i] : 0;
  }
  for (size_t i = 0; i < cats_b.size(); ++i) {
    merged[cats_b[i]].second = i < counts_b.size() ? counts_b[i] : 0;
  }
  AlignedCategories out;
  out.categories.reserve(merged.size());
  out.counts_a.reserve(merged.size());
  out.counts_b.reserve(merged.size());
  for (auto& [name, counts] : merged) {
    out.categories.push_back(name);
    out.counts_a.push_back(counts.first);
    out.counts_b.push_back(counts.second);
  }
  return out;
}

}  // namespace murv::math
