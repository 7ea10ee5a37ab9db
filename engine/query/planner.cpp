#include "engine/query/planner.h"

#include <algorithm>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/length_prefix.h"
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
  digest = mix64(digest ^ (d.id + 0x9e3779b97f4a7c15ULL));
  return mix64(digest ^ (d.version + 0x632be59bd9b4e019ULL));
}

bool holds_all(const core::DimensionKey& key, const std::map<std::string, std::string>& dims) {
  for (const auto& [name, value] : dims) {
    auto it = key.find(name);
    if (it == key.end() || it->second != value) return false;
  }
  return true;
}

void add_counts(std::vector<uint64_t>& into, const std::vector<uint64_t>& from) {
  const size_t n = std::min(into.size(), from.size());
  for (size_t i = 0; i < n; ++i) core::add_saturating(into[i], from[i]);
}

// Length-prefixed, so that different triples never share a text.
std::string posting_key(std::string_view variable, std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(variable.size() + name.size() + value.size() + 16);
  core::append_sized(out, variable);
  core::append_sized(out, name);
  out.append(value);
  return out;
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

void ResolutionIndex::sync(const storage::Database& db) {
  const auto& all = db.distributions();
  const bool same = db_ == &db && path_ == db.path() && indexed_ <= all.size() &&
                    (indexed_ == 0 || all[indexed_ - 1].id == last_id_);
  if (!same) {
    postings_.clear();
    indexed_ = 0;
    db_ = &db;
    path_ = db.path();
  }
  for (; indexed_ < all.size(); ++indexed_) {
    const core::DistributionObject& d = all[indexed_];
    for (const auto& [name, value] : d.dimension_key) {
      postings_[posting_key(d.variable, name, value)].push_back(indexed_);
    }
  }
  if (indexed_ > 0) last_id_ = all[indexed_ - 1].id;
}

std::vector<size_t> ResolutionIndex::matching(const storage::Database& db, std::string_view variable,
                                              const std::map<std::string, std::string>& dims) {
  std::lock_guard<std::mutex> lock(mu_);
  sync(db);
  // Walk the shortest list and check the other constraints on each entry.
  const std::vector<size_t>* shortest = nullptr;
  for (const auto& [name, value] : dims) {
    auto it = postings_.find(posting_key(variable, name, value));
    if (it == postings_.end()) return {};
    if (shortest == nullptr || it->second.size() < shortest->size()) shortest = &it->second;
  }
  std::vector<size_t> out;
  if (shortest == nullptr) return out;
  if (dims.size() == 1) return *shortest;  // the list is the answer
  const auto& all = db.distributions();
  for (size_t pos : *shortest) {
    if (holds_all(all[pos].dimension_key, dims)) out.push_back(pos);
  }
  return out;
}

ResolvedDistribution resolve_distribution(const storage::Database& db, std::string_view variable,
                                          const std::map<std::string, std::string>& dims,
                                          ResolutionIndex* index) {
  // The map is already ordered by name, so it is the dimension key as is.
  const core::DimensionKey& key = dims;
  if (auto id = db.index().get(variable, key)) {
    const core::DistributionObject* d = db.distribution_by_id(*id);
    // The index keys by unescaped text, so a value holding "/" or ":" can
    // point at another key; only a true match counts as exact.
    if (d != nullptr && d->variable == variable && d->dimension_key == key) {
      return ResolvedDistribution{*d, false, 0, 0};
    }
  }

  std::vector<size_t> listed;
  const bool use_index = index != nullptr && !dims.empty();
  if (use_index) listed = index->matching(db, variable, dims);
  const std::vector<size_t>& positions = use_index ? listed : db.positions_of_variable(variable);

  const auto& all = db.distributions();
  ResolvedDistribution out;
  bool found = false;
  for (size_t pos : positions) {
    const core::DistributionObject& d = all[pos];
    if (!use_index && !holds_all(d.dimension_key, dims)) continue;
    if (!found) {
      out.dist = d;
      found = true;
    } else if (!add_repr(out.dist.repr, d.repr)) {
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
  const uint64_t total = out.dist.repr.total_count();
  out.dist.sample_count = total;
  out.dist.entropy = math::entropy(out.dist.repr.counts(), total);
  return out;
}

}  // namespace murv::query
