/*
 * Puts two stored distributions of one variable onto common cells so that the measures can read
 * them position by position. When both are histograms, each is rebinned onto one shared range and
 * bin count, and the rebinned totals are kept. When both are categorical, each side first becomes
 * a name and count list through with_unknown, and then the two lists are aligned on their union
 * with the stored totals. compared_counts applies the same unknown handling to a single side, so
 * its cells match what a comparison of that side sees.
 */
#include "engine/query/alignment.h"

#include <algorithm>
#include <cmath>

#include "engine/core/error.h"
#include "engine/math/rebin.h"

namespace murv::query {

namespace {

// Names and counts of one side, with the unknown bucket as a category.
struct Side {
  std::vector<std::string> categories;
  std::vector<uint64_t> counts;
};

// Copies only as many names and counts as both vectors have, so vectors of unequal length are
// never read past their end. Unknown values are added onto a stored category already named
// "unknown" rather than creating a second name. For example, categories {a, b} with counts {3, 4}
// and 2 unknowns become {a, b, unknown} with {3, 4, 2}.
Side with_unknown(const core::repr_types::Categorical& c, bool add_unknown) {
  Side s;
  const size_t n = std::min(c.categories.size(), c.counts.size());
  s.categories.assign(c.categories.begin(), c.categories.begin() + static_cast<std::ptrdiff_t>(n));
  s.counts.assign(c.counts.begin(), c.counts.begin() + static_cast<std::ptrdiff_t>(n));
  // A side with no unknown values gains no category, even when add_unknown is true.
  if (!add_unknown || c.unknown_count == 0) return s;
  auto it = std::find(s.categories.begin(), s.categories.end(), kUnknownCategory);
  if (it != s.categories.end()) {
    s.counts[static_cast<size_t>(it - s.categories.begin())] += c.unknown_count;
  } else {
    s.categories.emplace_back(kUnknownCategory);
    s.counts.push_back(c.unknown_count);
  }
  return s;
}

}  // namespace

std::vector<uint64_t> compared_counts(const core::DistributionRepr& repr) {
  // Passing true adds nothing when this side has no unknowns, which matches what align_reprs
  // produces for this side.
  if (const auto* c = repr.categorical()) return with_unknown(*c, true).counts;
  return repr.counts();
}

AlignedCounts align_reprs(const core::DistributionRepr& a, const core::DistributionRepr& b) {
  AlignedCounts out;
  const auto* ha = a.histogram();
  const auto* hb = b.histogram();
  if (ha != nullptr && hb != nullptr) {
    out.histogram = true;
    out.lo = std::fmin(ha->min, hb->min);
    out.hi = std::fmax(ha->max, hb->max);
    // Shared bins: for 10 bins over [0, 5] and 20 bins over [2, 8], both sides are rebinned to 20
    // bins over [0, 8].
    out.bins = std::max(ha->bin_counts.size(), hb->bin_counts.size());
    auto ra = math::rebin_histogram(a, out.bins, out.lo, out.hi);
    if (!ra) throw EngineError("failed to rebin A");
    auto rb = math::rebin_histogram(b, out.bins, out.lo, out.hi);
    if (!rb) throw EngineError("failed to rebin B");
    out.a = std::move(ra->histogram()->bin_counts);
    out.b = std::move(rb->histogram()->bin_counts);
    // The totals come from the rebinned histograms, not the stored ones, so the shares are
    // computed over the same cells that are compared.
    out.total_a = ra->histogram()->total_count;
    out.total_b = rb->histogram()->total_count;
    return out;
  }
  const auto* ca = a.categorical();
  const auto* cb = b.categorical();
  if (ca == nullptr || cb == nullptr) throw EngineError("type mismatch for compare");
  // Without unknown values on either side the vectors are exactly the
  // stored categories.
  const bool add_unknown = ca->unknown_count > 0 || cb->unknown_count > 0;
  const Side sa = with_unknown(*ca, add_unknown);
  const Side sb = with_unknown(*cb, add_unknown);
  math::AlignedCategories aligned = math::align_categorical(sa.categories, sa.counts, sb.categories, sb.counts);
  out.categories = std::move(aligned.categories);
  out.a = std::move(aligned.counts_a);
  out.b = std::move(aligned.counts_b);
  out.total_a = ca->total_count;
  out.total_b = cb->total_count;
  return out;
}

}  // namespace murv::query
