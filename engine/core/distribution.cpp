/*
 * Builds empty counted representations from schema variable types, maps values to histogram bins
 * and category positions, and computes stored entropy. from_variable and JointRepr::empty_for both
 * go through empty_histogram, so a distribution and a joint of the same continuous variable get
 * the same range and bin count, with a missing range read as [0, 1]. DistributionObject::make
 * takes its sample_count from the repr it is given and stamps last_updated with unix_now.
 */
#include "engine/core/distribution.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace murv::core {

namespace {

Range range_or_unit(const VariableType::Continuous& c) {
  return c.range ? *c.range : Range{0.0, 1.0};
}

DistributionRepr empty_histogram(const VariableType::Continuous& c) {
  auto [lo, hi] = range_or_unit(c);
  DistributionRepr::Histogram h;
  h.min = lo;
  h.max = hi;
  h.bin_counts.assign(c.bins, 0);
  return DistributionRepr{h};
}

}  // namespace

// Any type that is not continuous is read through categorical(), and counts gets one zero per
// category so its indices line up with category_position.
DistributionRepr DistributionRepr::from_variable(const VariableType& var_type) {
  if (auto* c = var_type.continuous()) return empty_histogram(*c);
  const auto& k = *var_type.categorical();
  Categorical cat;
  cat.categories = k.categories;
  cat.counts.assign(k.categories.size(), 0);
  return DistributionRepr{std::move(cat)};
}

uint64_t DistributionRepr::total_count() const {
  if (auto* h = histogram()) return h->total_count;
  return categorical()->total_count;
}

const std::vector<uint64_t>& DistributionRepr::counts() const {
  if (auto* h = histogram()) return h->bin_counts;
  return categorical()->counts;
}

DistributionObject DistributionObject::make(uint64_t id, std::string variable, SharedKey key,
                                            DistributionRepr repr) {
  DistributionObject d;
  d.id = id;
  d.variable = std::move(variable);
  d.dimension_key = std::move(key);
  d.sample_count = repr.total_count();
  d.repr = std::move(repr);
  d.entropy = 0.0;
  d.last_updated = unix_now();
  d.version = 1;
  return d;
}

JointRepr JointRepr::empty_for(const VariableDefinition& x, const VariableDefinition& y) {
  const auto* xc = x.var_type.continuous();
  const auto* yc = y.var_type.continuous();
  if (xc && yc) {
    HistogramGrid g;
    std::tie(g.x_min, g.x_max) = range_or_unit(*xc);
    std::tie(g.y_min, g.y_max) = range_or_unit(*yc);
    g.x_bins = xc->bins;
    g.y_bins = yc->bins;
    g.counts.assign(xc->bins, std::vector<uint64_t>(yc->bins, 0));
    return JointRepr{std::move(g)};
  }
  if (!xc && !yc) {
    ContingencyTable t;
    t.x_categories = x.var_type.categorical()->categories;
    t.y_categories = y.var_type.categorical()->categories;
    t.counts.assign(t.x_categories.size(), std::vector<uint64_t>(t.y_categories.size(), 0));
    return JointRepr{std::move(t)};
  }
  // Whichever side is categorical supplies the conditions, and each condition gets a copy of the
  // same empty histogram; for example, x continuous and y with 3 categories gives 3 histograms
  // over x's range.
  const auto& cat = xc ? *y.var_type.categorical() : *x.var_type.categorical();
  const auto& cont = xc ? *xc : *yc;
  ConditionalHistograms ch;
  ch.condition_categories = cat.categories;
  ch.histograms.assign(cat.categories.size(), empty_histogram(cont));
  return JointRepr{std::move(ch)};
}

uint64_t JointRepr::total_count() const {
  return std::visit([](const auto& r) { return r.total_count; }, value);
}

// For example, 10 bins over [0, 5] give a width of 0.5: v = 1.3 gives floor(2.6) = 2, v = 5 gives
// 10 clamped to 9, and v = -1 gives -2 clamped to 0. The quotient is held to the int64 limits
// before the cast because converting an out-of-range double is undefined; infinities land at those
// limits and then at the end bins.
std::optional<uint32_t> histogram_bin(double v, uint32_t bins, double min, double max) {
  if (bins == 0) return std::nullopt;
  const double width = (max - min) / bins;
  if (!(width > 0.0)) return std::nullopt;
  const double q = std::floor((v - min) / width);
  int64_t idx;
  if (std::isnan(q)) {
    idx = 0;
  } else if (q >= 9223372036854775807.0) {
    idx = std::numeric_limits<int64_t>::max();
  } else if (q <= -9223372036854775808.0) {
    idx = std::numeric_limits<int64_t>::min();
  } else {
    idx = static_cast<int64_t>(q);
  }
  if (idx < 0) idx = 0;
  if (idx > static_cast<int64_t>(bins) - 1) idx = static_cast<int64_t>(bins) - 1;
  return static_cast<uint32_t>(idx);
}

std::optional<uint32_t> histogram_bin(double v, const VariableType::Continuous& var) {
  auto [lo, hi] = range_or_unit(var);
  return histogram_bin(v, var.bins, lo, hi);
}

std::optional<uint32_t> category_position(const std::vector<std::string>& categories,
                                          std::string_view t) {
  for (size_t i = 0; i < categories.size(); ++i) {
    if (categories[i] == t) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

double stored_entropy(std::span<const uint64_t> counts, uint64_t total) {
  if (total == 0) return 0.0;
  const double t = static_cast<double>(total);
  double h = -0.0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / t;
    h -= p * std::log2(p);
  }
  return h;
}

double stored_entropy(const DistributionRepr& repr) {
  return stored_entropy(repr.counts(), repr.total_count());
}

// A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
uint64_t unix_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace murv::core
