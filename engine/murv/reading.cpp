// murv::Database: the counts behind the statements, as plain values
// (murv.h). The one place of the façade that reads stored distributions
// directly.
#include <cmath>
#include <set>

#include "engine/murv.h"
#include "engine/murv/handle.h"
#include "engine/query/planner.h"

namespace murv {

namespace {

// Equal-width bin edges over [min, max]; the last edge is max itself, so
// rounding never moves the end of the range.
std::vector<double> edges_of(const core::DistributionRepr::Histogram& h) {
  const size_t bins = h.bin_counts.size();
  std::vector<double> edges(bins + 1);
  const double width = h.max - h.min;
  for (size_t i = 0; i <= bins; ++i) {
    double edge = i == bins ? h.max : h.min + width * static_cast<double>(i) / static_cast<double>(bins);
    // Near the largest doubles width * i overflows; one bin's width does not.
    if (!std::isfinite(edge)) edge = h.min + width / static_cast<double>(bins) * static_cast<double>(i);
    edges[i] = edge;
  }
  return edges;
}

Distribution distribution_of(const core::DistributionRepr& repr) {
  Distribution out;
  if (const auto* h = repr.histogram()) {
    out.kind = Distribution::Kind::Histogram;
    out.edges = edges_of(*h);
    out.counts = h->bin_counts;
    out.total = h->total_count;
  } else {
    const auto& c = *repr.categorical();
    out.kind = Distribution::Kind::Categorical;
    out.categories = c.categories;
    out.counts = c.counts;
    out.unknown = c.unknown_count;
    out.total = c.total_count;
  }
  return out;
}

}  // namespace

Distribution Database::distribution(std::string_view variable, const Slice& slice) const {
  const Impl& impl = open_impl();
  return engine_call([&] {
    query::ResolvedDistribution resolved =
        query::resolve_distribution(*impl.db, variable, slice);
    return distribution_of(resolved.dist.repr);
  });
}

std::vector<Slice> Database::slices(std::optional<std::string_view> variable) const {
  const Impl& impl = open_impl();
  return engine_call([&] {
    const storage::Database& db = *impl.db;
    if (variable && db.schema().find_variable(*variable) == nullptr) {
      throw EngineError(ErrorCode::NotFound, "unknown variable '" + std::string(*variable) + "'");
    }
    std::set<core::DimensionKey> keys;
    for (size_t pos = 0; pos < db.distribution_count(); ++pos) {
      const core::DistributionObject& d = db.distribution_at(pos);
      if (!variable || d.variable == *variable) keys.insert(d.dimension_key.get());
    }
    return std::vector<Slice>(keys.begin(), keys.end());
  });
}

}  // namespace murv
