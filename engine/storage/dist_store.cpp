// Distribution management on an open Database: definitions, creation on
// demand, counting, finalisation and the lookups used by queries.
#include <algorithm>
#include <limits>
#include <set>
#include <variant>

#include "engine/core/error.h"
#include "engine/core/length_prefix.h"
#include "engine/core/range_check.h"
#include "engine/core/saturating.h"
#include "engine/storage/database.h"

namespace murv::storage {

namespace {

// The number of count cells a table of this variable needs: the bin count when continuous,
// otherwise the size of the categorical type's category list.
uint64_t cells_of(const core::VariableDefinition& v) {
  if (auto* c = v.var_type.continuous()) return c->bins;
  return v.var_type.categorical()->categories.size();
}

}  // namespace

EngineError too_many_bins(std::string_view variable, uint64_t bins) {
  return EngineError("variable '" + std::string(variable) + "' has too many bins to count (" + std::to_string(bins) +
                     ")");
}

// Names the pair in ascending order, so the message reads the same whichever order the caller
// gave.
EngineError joint_too_large(std::string_view a, std::string_view b) {
  return EngineError("joint of '" + std::string(std::min(a, b)) + "' and '" + std::string(std::max(a, b)) +
                     "' is too large to count");
}

// Steps run in order: writability, the range check, then the duplicate and schema checks in a
// throwaway one-variable Schema. Only when all pass does the definition join meta_.schema and
// variable_position_, so a refused definition changes nothing.
void Database::define_variable(core::VariableDefinition definition) {
  require_writable();
  // Only a continuous variable with a range and a non-zero bin count is range-checked here.
  if (const auto* c = definition.var_type.continuous(); c && c->range && c->bins > 0 &&
                                                        !core::usable_range(*c->range, c->bins)) {
    throw EngineError(ErrorCode::Schema, "variable '" + definition.name + "': range " +
                                             core::range_text(*c->range) +
                                             " must be finite with min < max");
  }
  // The schema's own checks, with the duplicate found by the lookup rather
  // than a scan of the schema.
  core::Schema one;
  try {
    // Thrown inside the try so that a duplicate becomes an EngineError in the same way as the
    // schema's own refusals below.
    if (variable_position_.count(definition.name) != 0) {
      throw core::MurvError(core::ErrorKind::SchemaValidation, "variable '" + definition.name + "' already exists");
    }
    one.define_variable(std::move(definition));
  } catch (const core::MurvError& e) {
    throw EngineError(e);
  }
  auto& variables = meta_.schema.variables;
  // Recorded before push_back, so variables.size() is the index the new definition takes; the name
  // is read from one.variables[0] because `definition` was moved into it.
  variable_position_.emplace(one.variables[0].name, variables.size());
  variables.push_back(std::move(one.variables[0]));
}

void Database::define_dimension(core::DimensionDefinition definition) {
  require_writable();
  if (dimension_position_.count(definition.name) != 0) {
    throw EngineError(core::MurvError(core::ErrorKind::SchemaValidation,
                                      "dimension '" + definition.name + "' already exists"));
  }
  auto& dimensions = meta_.schema.dimensions;
  dimension_position_.emplace(definition.name, dimensions.size());
  dimensions.push_back(std::move(definition));
}

const core::VariableDefinition* Database::variable_named(std::string_view name) const {
  // The returned pointer points into the variables vector, so a later define_variable may
  // invalidate it.
  auto it = variable_position_.find(std::string(name));
  return it == variable_position_.end() ? nullptr : &meta_.schema.variables[it->second];
}

// Checks run in order: each name must be a defined variable, then the two must differ, then no
// declared pair may match in either order. The scan of schema.joints is linear in the number of
// joints.
void Database::define_joint(const std::string& a, const std::string& b) {
  require_writable();
  auto fail = [](std::string message) {
    throw EngineError(core::MurvError(core::ErrorKind::SchemaValidation, std::move(message)));
  };
  auto& schema = meta_.schema;
  for (const std::string* name : {&a, &b}) {
    if (variable_named(*name) == nullptr) fail("joint variable '" + *name + "' is not a variable");
  }
  if (a == b) fail("joint needs two different variables, got '" + a + "' twice");
  for (const auto& [x, y] : schema.joints) {
    if ((x == a && y == b) || (x == b && y == a)) {
      fail("joint of '" + a + "' and '" + b + "' already exists");
    }
  }
  schema.joints.emplace_back(a, b);
}

// Returns the id, not the position; distribution_at reads the chunk first if it is not yet in
// memory.
uint64_t Database::ensure_distribution(std::string_view variable, const core::DimensionKey& key) {
  size_t pos = ensure_distribution_position(variable, key);
  return distribution_at(pos).id;
}

// Returns the existing position when the key is already interned and this variable's lookup lists
// it. Otherwise every refusal (unknown variable, too many cells, max_distributions, position
// limit) is checked before the key table, the id counter or the lists change, so a refused call
// leaves the database as it was.
size_t Database::ensure_distribution_position(std::string_view variable, const core::SharedKey& key) {
  check_process();
  load_keys();
  // One hash of the key serves the lookup and, for a new distribution, the
  // key table.
  std::optional<uint32_t> kid = keys_.find(key.get());
  if (kid) {
    if (std::optional<size_t> pos = position_in(lookup_for(variable), *kid)) return *pos;
  }
  const core::VariableDefinition* def = variable_named(variable);
  if (def == nullptr) throw EngineError("unknown variable '" + std::string(variable) + "'");
  // For example, a continuous variable with 2^26 + 1 bins is refused here, before any table is
  // allocated.
  if (cells_of(*def) > kMaxCountCells) {
    throw too_many_bins(variable, cells_of(*def));
  }
  if (max_distributions_ && dists_.size() >= *max_distributions_) {
    throw EngineError(ErrorCode::InvalidArgument,
                      "a new distribution of '" + std::string(variable) + "' would pass max_distributions=" +
                          std::to_string(*max_distributions_));
  }
  // Lookups hold positions as uint32_t; this refuses a new distribution once 4294967294 exist.
  if (dists_.size() >= std::numeric_limits<uint32_t>::max() - 1) {
    throw EngineError(ErrorCode::InvalidArgument, "a database holds at most 4294967294 distributions");
  }
  // The new distribution joins the last chunk, which must be in memory.
  const auto& chunks = dists_.chunks();
  // Only a last chunk that still has room is read; a full one is left as stored.
  if (!chunks.empty() && chunks.back().count < dists_.per_chunk()) decode_chunk(chunks.size() - 1);
  const std::string name(variable);
  // The key enters the key table only now, after every refusal. keys_changed_ records that the
  // stored key table no longer matches.
  if (!kid) {
    kid = keys_.intern(key);
    keys_changed_ = true;
  }
  core::DistributionRepr repr = core::DistributionRepr::from_variable(def->var_type);
  // Every categorical table of one variable shares one category list.
  if (auto* c = repr.categorical()) c->categories = shared_categories(name, c->categories);
  // The id comes from the meta counter, which rollback restores through the undo record's copy of
  // meta_.
  const uint64_t id = meta_.next_distribution_id++;
  const size_t pos = dists_.size();
  core::DistributionObject d = core::DistributionObject::make(id, name, keys_.at(*kid), std::move(repr));
  // Replaces the name given to make with the variable's one shared copy.
  d.variable = shared_name(name);
  dists_.push_back(std::move(d));
  add_to_lookup(name, pos, *kid);
  return pos;
}

void Database::increment_distribution(std::string_view variable, const core::DimensionKey& key,
                                      const CountDelta& delta) {
  // Writability is checked before ensure_distribution_position, so a read-only handle creates
  // nothing.
  require_writable();
  increment_at(ensure_distribution_position(variable, key), delta);
}

void Database::increment_at(size_t position, const CountDelta& delta) {
  increment_at(position, delta.kind, delta.counts, delta.unknown);
}

void Database::increment_at(size_t position, CountDelta::Kind kind, std::span<const uint64_t> counts,
                            uint64_t unknown) {
  require_writable();
  if (position >= dists_.size()) throw std::out_of_range("distribution position");
  // touch takes the undo copy before any count changes, so rollback_call restores the table as it
  // was before the call.
  touch(position);
  auto& repr = dists_.item(position).repr;
  uint64_t added = 0;
  // The sum covers the whole span, independent of the table's size.
  for (uint64_t c : counts) core::add_saturating(added, c);
  if (auto* h = repr.histogram(); h && kind == CountDelta::Kind::Histogram) {
    // Only indices inside both the table and the span are added; extra entries on either side are
    // left alone.
    const size_t n = std::min(h->bin_counts.size(), counts.size());
    for (size_t i = 0; i < n; ++i) core::add_saturating(h->bin_counts[i], counts[i]);
    core::add_saturating(h->total_count, added);
  } else if (auto* c = repr.categorical(); c && kind == CountDelta::Kind::Categorical) {
    const size_t n = std::min(c->counts.size(), counts.size());
    for (size_t i = 0; i < n; ++i) core::add_saturating(c->counts[i], counts[i]);
    core::add_saturating(c->unknown_count, unknown);
    // The categorical total grows by the known counts plus the unknown bucket: counts {2, 3} with
    // unknown 1 add 6.
    core::add_saturating(c->total_count, core::saturating_add(added, unknown));
  }
  // A delta of the other kind changes nothing.
}

// The undo copy is taken here, before the caller writes through the returned reference, because
// those writes never pass through touch.
core::DistributionRepr& Database::repr_for_counting(size_t position) {
  require_writable();
  if (position >= dists_.size()) throw std::out_of_range("distribution position");
  touch(position);
  return dists_.item(position).repr;
}

void Database::increment_joint_at(size_t position, size_t y_size, std::span<const uint64_t> cells) {
  check_process();
  if (position >= joints_.size()) throw std::out_of_range("joint position");
  touch_joint(position);
  core::JointDistributionObject& joint = joints_.item(position);
  for (size_t c = 0; c < cells.size(); ++c) {
    const uint64_t count = cells[c];
    // Zero cells are skipped before any index arithmetic or grid check.
    if (count == 0) continue;
    // Row-major index: with y_size 4, cell 9 is x = 2, y = 1.
    const size_t x = c / y_size, y = c % y_size;
    bool applied = false;
    if (auto* g = std::get_if<core::JointRepr::HistogramGrid>(&joint.repr.value)) {
      if (x < g->counts.size() && y < g->counts[x].size()) {
        core::add_saturating(g->counts[x][y], count);
        core::add_saturating(g->total_count, count);
        applied = true;
      }
    } else if (auto* t = std::get_if<core::JointRepr::ContingencyTable>(&joint.repr.value)) {
      if (x < t->counts.size() && y < t->counts[x].size()) {
        core::add_saturating(t->counts[x][y], count);
        core::add_saturating(t->total_count, count);
        applied = true;
      }
    } else if (auto* ch = std::get_if<core::JointRepr::ConditionalHistograms>(&joint.repr.value)) {
      // For conditional histograms x picks the slot and y the bin inside it; the slot's total, the
      // joint's total and the sample count all grow together.
      if (x < ch->histograms.size()) {
        if (auto* h = ch->histograms[x].histogram(); h && y < h->bin_counts.size()) {
          core::add_saturating(h->bin_counts[y], count);
          core::add_saturating(h->total_count, count);
          core::add_saturating(ch->total_count, count);
          applied = true;
        }
      }
    }
    // sample_count grows only for cells that landed inside the grid.
    if (applied) core::add_saturating(joint.sample_count, count);
  }
}

// Pairs with no stored distribution are skipped; the rest become positions, and finalize_positions
// drops repeats.
void Database::finalize_distributions(const std::vector<DistributionRef>& touched) {
  check_process();
  std::vector<size_t> positions;
  positions.reserve(touched.size());
  for (const auto& [variable, key] : touched) {
    if (auto pos = position_of(variable, key)) positions.push_back(*pos);
  }
  finalize_positions(positions);
}

void Database::finalize_positions(const std::vector<size_t>& positions) {
  check_process();
  // One timestamp for the whole list, so every distribution finalised here gets the same
  // last_updated.
  const uint64_t now = core::unix_now();
  // Each position is finalised once, however often it is listed.
  std::vector<size_t> unique(positions);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (size_t pos : unique) {
    // Out-of-range positions are skipped here, whereas finalize_at would throw.
    if (pos < dists_.size()) finalize_at(pos, now);
  }
}

void Database::finalize_at(size_t position, uint64_t now, std::optional<double> entropy) {
  check_process();
  if (position >= dists_.size()) throw std::out_of_range("distribution position");
  touch(position);
  auto& d = dists_.item(position);
  // sample_count is recomputed from the table's total, not accumulated, so it matches the counts
  // whichever path raised them.
  d.sample_count = d.repr.total_count();
  d.entropy = entropy ? *entropy : core::stored_entropy(d.repr);
  // Each finalisation raises version by one; a call that counted several batches uses
  // finalize_batches_at instead.
  d.version += 1;
  d.last_updated = now;
}

// Goes through distribution_at, so a chunk not yet in memory is read first.
double Database::entropy_at(size_t position) const {
  return core::stored_entropy(distribution_at(position).repr);
}

void Database::finalize_batches_at(size_t position, uint64_t now, uint64_t versions, double entropy) {
  check_process();
  if (position >= dists_.size()) throw std::out_of_range("distribution position");
  touch(position);
  auto& d = dists_.item(position);
  d.sample_count = d.repr.total_count();
  d.entropy = entropy;
  // For example, three batches counted in one call raise version by 3, as three separate
  // finalize_at calls would.
  d.version += versions;
  d.last_updated = now;
}

std::string Database::joint_lookup_key(std::string_view x, std::string_view y, const core::DimensionKey& key) {
  // Length-prefixed, so that different keys never share a text.
  std::string out;
  // Without the prefixes, x 'ab' with y 'c' and x 'a' with y 'bc' would give the same text.
  core::append_sized(out, x);
  core::append_sized(out, y);
  // The pairs are appended in the key's own iteration order, so equal keys give equal texts.
  for (const auto& [name, value] : key) {
    core::append_sized(out, name);
    core::append_sized(out, value);
  }
  return out;
}

void Database::ensure_joint_distribution(std::string_view a, std::string_view b, const core::DimensionKey& key) {
  ensure_joint_position(a, b, key);
}

size_t Database::ensure_joint_position(std::string_view a, std::string_view b, const core::DimensionKey& key) {
  check_process();
  // Ordering the names makes (a, b) and (b, a) the same joint; the stored variables keep this
  // order.
  std::string_view x = std::min(a, b);
  std::string_view y = std::max(a, b);
  std::string lookup = joint_lookup_key(x, y, key);
  // Every joint must be registered in joint_position_ before the lookup, or an existing joint
  // could be created a second time.
  load_all_joints();
  if (auto it = joint_position_.find(lookup); it != joint_position_.end()) return it->second;
  const auto* vx = variable_named(x);
  const auto* vy = variable_named(y);
  if (vx == nullptr || vy == nullptr) throw EngineError("joint variables not found in schema");
  // Each side is checked alone first, so the product of two values of at most 2^26 is at most 2^52
  // and cannot overflow; 4096 x 16384 = 2^26 cells still passes.
  if (cells_of(*vx) > kMaxCountCells || cells_of(*vy) > kMaxCountCells || cells_of(*vx) * cells_of(*vy) > kMaxCountCells) {
    throw joint_too_large(x, y);
  }
  core::JointDistributionObject joint;
  joint.repr = core::JointRepr::empty_for(*vx, *vy);
  joint.id = meta_.next_joint_id++;
  joint.variables = {std::string(x), std::string(y)};
  joint.dimension_key = key;
  joint.sample_count = 0;
  joint.last_updated = core::unix_now();
  // A new joint starts at version 1 with zero samples and the current time; its id comes from the
  // meta counter that rollback restores.
  joint.version = 1;
  joints_.push_back(std::move(joint));
  joint_position_.emplace(std::move(lookup), joints_.size() - 1);
  return joints_.size() - 1;
}

const core::JointDistributionObject* Database::get_joint_distribution(std::string_view a, std::string_view b,
                                                                      const core::DimensionKey& key) const {
  check_process();
  load_all_joints();
  // The names are ordered as ensure_joint_position ordered them, so either argument order finds
  // the joint.
  auto it = joint_position_.find(joint_lookup_key(std::min(a, b), std::max(a, b), key));
  return it == joint_position_.end() ? nullptr : &joints_.item(it->second);
}

core::JointDistributionObject* Database::get_joint_distribution_mut(std::string_view a, std::string_view b,
                                                                    const core::DimensionKey& key) {
  check_process();
  load_all_joints();
  auto it = joint_position_.find(joint_lookup_key(std::min(a, b), std::max(a, b), key));
  if (it == joint_position_.end()) return nullptr;
  // touch_joint takes the undo copy before the caller can change the joint through the returned
  // pointer.
  touch_joint(it->second);
  return &joints_.item(it->second);
}

size_t Database::distribution_count() const {
  check_process();
  return dists_.size();
}

const core::DistributionObject& Database::distribution_at(size_t position) const {
  check_process();
  if (position >= dists_.size()) throw std::out_of_range("distribution position");
  const size_t chunk = dists_.chunk_index(position);
  // Reads the chunk on first use; later reads find it already decoded.
  if (!dists_.chunks()[chunk].decoded) decode_chunk(chunk);
  return dists_.item(position);
}

size_t Database::joint_count() const {
  check_process();
  return joints_.size();
}

const core::JointDistributionObject& Database::joint(size_t position) const {
  check_process();
  if (position >= joints_.size()) throw std::out_of_range("joint position");
  const size_t chunk = joints_.chunk_index(position);
  if (!joints_.chunks()[chunk].decoded) decode_joint_chunk(chunk);
  return joints_.item(position);
}

std::optional<size_t> Database::position_of(std::string_view variable, const core::DimensionKey& key) const {
  check_process();
  const VariableLookup& lookup = lookup_for(variable);
  // A variable with no distributions returns before the key table is consulted.
  if (lookup.positions.empty()) return std::nullopt;
  const std::optional<uint32_t> kid = keys_.find(key);
  if (!kid) return std::nullopt;
  return position_in(lookup, *kid);
}

std::optional<size_t> Database::position_in(const VariableLookup& lookup, uint32_t key_id) {
  const std::optional<uint32_t> index = lookup.first_by_key.find(key_id);
  if (!index) return std::nullopt;
  // first_by_key yields an index into positions, not a position: with positions {5, 9, 14} and
  // index 1 the result is 9.
  return lookup.positions[*index];
}

const std::vector<uint32_t>& Database::positions_of_variable(std::string_view variable) const {
  check_process();
  return lookup_for(variable).positions;
}

std::vector<size_t> Database::positions_matching(std::string_view variable,
                                                 const std::map<std::string, std::string>& filters) const {
  check_process();
  const VariableLookup& lookup = lookup_for(variable);
  // No filters: every distribution of the variable, already in creation order.
  if (filters.empty()) return std::vector<size_t>(lookup.positions.begin(), lookup.positions.end());
  std::vector<size_t> out;
  if (lookup.positions.empty()) return out;
  // Ids of every key that holds all the filter pairs.
  const std::vector<uint32_t> ids = keys_.matching(filters);
  if (lookup.repeated_keys) {
    // Only a damaged file lists a key twice: every listing counts.
    std::vector<bool> wanted(keys_.size(), false);
    for (uint32_t id : ids) wanted[id] = true;
    for (size_t i = 0; i < lookup.positions.size(); ++i) {
      if (wanted[lookup.key_ids[i]]) out.push_back(lookup.positions[i]);
    }
    return out;
  }
  // Each matching key adds at most one position here; keys this variable never uses fail the find
  // and are dropped.
  for (uint32_t id : ids) {
    if (const std::optional<uint32_t> index = lookup.first_by_key.find(id)) out.push_back(lookup.positions[*index]);
  }
  // The ids come in key-table order, not creation order, so the positions are sorted to keep the
  // documented order.
  std::sort(out.begin(), out.end());
  return out;
}

const core::DistributionObject* Database::find_distribution_by_reference(
    std::string_view variable, const std::map<std::string, std::string>& filters) const {
  check_process();
  const std::vector<size_t> positions = positions_matching(variable, filters);
  // The front of the sorted list is the earliest-created match.
  return positions.empty() ? nullptr : &distribution_at(positions.front());
}

std::vector<std::string> Database::dimension_values(std::string_view dimension) const {
  check_process();
  // Answered from the key table alone, so no distribution chunk is read.
  load_keys();
  return keys_.values(dimension);
}

bool Database::dimension_value_occurs(std::string_view dimension, std::string_view value) const {
  check_process();
  load_keys();
  return keys_.value_occurs(dimension, value);
}

const core::DistributionObject* Database::distribution_by_id(uint64_t id) const {
  check_process();
  // Ids ascend in creation order: the chunk whose id range holds `id`.
  const auto& chunks = dists_.chunks();
  for (size_t c = 0; c < chunks.size(); ++c) {
    // Chunks already in memory are scanned whatever their range. An unread chunk is read only when
    // its stored first_id..last_id range holds `id`: a chunk spanning 1024..2047 is read for id
    // 1500 and skipped for 3000.
    if (chunks[c].decoded) {
      for (const auto& d : chunks[c].items) {
        if (d.id == id) return &d;
      }
    } else if (chunks[c].entry.first_id <= id && id <= chunks[c].entry.last_id) {
      decode_chunk(c);
      for (const auto& d : chunks[c].items) {
        if (d.id == id) return &d;
      }
    }
  }
  return nullptr;
}

}  // namespace murv::storage
