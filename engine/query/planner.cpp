/*
 * Resolves a variable plus dimension constraints to one distribution. An exact key hit is returned
 * as stored. Otherwise the matching distributions that share the first match's representation are
 * summed into a copy of it, with a storage-order digest of the members and a freshly computed
 * sample count and entropy.
 */
#include "engine/query/planner.h"

#include <algorithm>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/saturating.h"
#include "engine/math/entropy.h"

namespace murv::query {

namespace {

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t add_member(uint64_t digest, const core::DistributionObject& d) {
  // Each field is offset by its own constant before mixing, so a zero id or version still changes
  // the digest. Folding depends on order, so the same members in another order give another
  // digest.
  digest = mix64(digest ^ (d.id + 0x9e3779b97f4a7c15ULL));
  return mix64(digest ^ (d.version + 0x632be59bd9b4e019ULL));
}

void add_counts(std::vector<uint64_t>& into, const std::vector<uint64_t>& from) {
  // Vectors of different lengths are added only over their common prefix; the extra cells of into
  // are left unchanged.
  const size_t n = std::min(into.size(), from.size());
  for (size_t i = 0; i < n; ++i) core::add_saturating(into[i], from[i]);
}

}  // namespace

bool add_repr(core::DistributionRepr& into, const core::DistributionRepr& from) {
  if (auto* h = into.histogram()) {
    const auto* f = from.histogram();
    if (f == nullptr) return false;
    add_counts(h->bin_counts, f->bin_counts);
    core::add_saturating(h->total_count, f->total_count);
    return true;
  }
  auto* c = into.categorical();
  const auto* f = from.categorical();
  if (c == nullptr || f == nullptr) return false;
  add_counts(c->counts, f->counts);
  core::add_saturating(c->unknown_count, f->unknown_count);
  core::add_saturating(c->total_count, f->total_count);
  return true;
}

ResolvedDistribution resolve_distribution(const storage::Database& db, std::string_view variable,
                                          const std::map<std::string, std::string>& dims) {
  // The map is already ordered by name, so it is the dimension key as is.
  const core::DimensionKey& key = dims;
  if (auto pos = db.position_of(variable, key)) {
    return ResolvedDistribution{db.distribution_at(*pos), false, 0, 0};
  }

  ResolvedDistribution out;
  bool found = false;
  for (size_t pos : db.positions_matching(variable, dims)) {
    const core::DistributionObject& d = db.distribution_at(pos);
    if (!found) {
      out.dist = d;
      found = true;
    } else if (!add_repr(out.dist.repr, d.repr)) {
      // A skipped member counts neither toward member_count nor into the digest.
      continue;
    }
    out.member_count += 1;
    out.members_digest = add_member(out.members_digest, d);
  }
  if (!found) {
    throw EngineError(ErrorCode::NotFound, "distribution not found for variable '" + std::string(variable) +
                      "' and dimensions " + debug_map(dims));
  }
  out.aggregated = true;
  // Recomputed even for a single member, so an aggregate's sample_count and entropy come from the
  // summed counts.
  const uint64_t total = out.dist.repr.total_count();
  out.dist.sample_count = total;
  out.dist.entropy = math::entropy(out.dist.repr.counts(), total);
  return out;
}

}  // namespace murv::query
