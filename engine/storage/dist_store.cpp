// Distribution management on an open Database: definitions, creation on
// demand, counting, finalisation and the lookups used by queries.
#include <algorithm>
#include <set>
#include <variant>

#include "engine/core/error.h"
#include "engine/core/length_prefix.h"
#include "engine/core/range_check.h"
#include "engine/core/saturating.h"
#include "engine/storage/database.h"

namespace murv::storage {

namespace {

uint64_t cells_of(const core::VariableDefinition& v) {
  if (auto* c = v.var_type.continuous()) return c->bins;
  return v.var_type.categorical()->categories.size();
}

}  // namespace

EngineError too_many_bins(std::string_view variable, uint64_t bins) {
  return EngineError("variable '" + std::string(variable) + "' has too many bins to count (" + std::to_string(bins) +
                     ")");
}

EngineError joint_too_large(std::string_view a, std::string_view b) {
  return EngineError("joint of '" + std::string(std::min(a, b)) + "' and '" + std::string(std::max(a, b)) +
                     "' is too large to count");
}

void Database::define_variable(core::VariableDefinition definition) {
  require_writable();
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
    if (variable_position_.count(definition.name) != 0) {
      throw core::MurvError(core::ErrorKind::SchemaValidation, "variable '" + definition.name + "' already exists");
    }
    one.define_variable(std::move(definition));
  } catch (const core::MurvError& e) {
    throw EngineError(e);
  }
  auto& variables = meta_.schema.variables;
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
  auto it = variable_position_.find(std::string(name));
  return it == variable_position_.end() ? nullptr : &meta_.schema.variables[it->second];
}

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

uint64_t Database::ensure_distribution(std::string_view variable, const core::DimensionKey& key) {
  size_t pos = ensure_distribution_position(variable, key);
  return data_.distributions[pos].id;
}

size_t Database::ensure_distribution_position(std::string_view variable, const core::DimensionKey& key) {
  check_process();
  std::string text_key = DistIndex::text_key(variable, key);
  if (auto it = index_.by_key.find(text_key); it != index_.by_key.end()) {
    auto pos = position_by_id_.find(it->second);
    if (pos != position_by_id_.end()) return pos->second;
    throw EngineError("distribution id '" + std::to_string(it->second) + "' not found");
  }
  const core::VariableDefinition* def = variable_named(variable);
  if (def == nullptr) throw EngineError("unknown variable '" + std::string(variable) + "'");
  if (cells_of(*def) > kMaxCountCells) {
    throw too_many_bins(variable, cells_of(*def));
  }
  if (max_distributions_ && data_.distributions.size() >= *max_distributions_) {
    throw EngineError(ErrorCode::InvalidArgument,
                      "a new distribution of '" + std::string(variable) + "' would pass max_distributions=" +
                          std::to_string(*max_distributions_));
  }
  const uint64_t id = meta_.next_distribution_id++;
  auto& dists = data_.distributions;
  dists.push_back(core::DistributionObject::make(id, std::string(variable), key,
                                                 core::DistributionRepr::from_variable(def->var_type)));
  const size_t pos = dists.size() - 1;
  index_.by_key.emplace(std::move(text_key), id);
  position_by_id_.emplace(id, pos);
  positions_by_variable_[std::string(variable)].push_back(pos);
  return pos;
}

void Database::increment_distribution(std::string_view variable, const core::DimensionKey& key,
                                      const CountDelta& delta) {
  require_writable();
  ensure_distribution(variable, key);
  auto id = index_.get(variable, key);
  if (!id) throw EngineError("distribution index missing after ensure");
  auto it = position_by_id_.find(*id);
  if (it == position_by_id_.end()) throw EngineError("distribution id '" + std::to_string(*id) + "' not found");
  increment_at(it->second, delta);
}

void Database::increment_at(size_t position, const CountDelta& delta) {
  increment_at(position, delta.kind, delta.counts, delta.unknown);
}

void Database::increment_at(size_t position, CountDelta::Kind kind, std::span<const uint64_t> counts,
                            uint64_t unknown) {
  touch(position);
  require_writable();
  auto& repr = data_.distributions.at(position).repr;
  uint64_t added = 0;
  for (uint64_t c : counts) core::add_saturating(added, c);
  if (auto* h = repr.histogram(); h && kind == CountDelta::Kind::Histogram) {
    const size_t n = std::min(h->bin_counts.size(), counts.size());
    for (size_t i = 0; i < n; ++i) core::add_saturating(h->bin_counts[i], counts[i]);
    core::add_saturating(h->total_count, added);
  } else if (auto* c = repr.categorical(); c && kind == CountDelta::Kind::Categorical) {
    const size_t n = std::min(c->counts.size(), counts.size());
    for (size_t i = 0; i < n; ++i) core::add_saturating(c->counts[i], counts[i]);
    core::add_saturating(c->unknown_count, unknown);
    core::add_saturating(c->total_count, core::saturating_add(added, unknown));
  }
  // A delta of the other kind changes nothing.
}

void Database::increment_joint_at(size_t position, size_t y_size, std::span<const uint64_t> cells) {
  check_process();
  touch_joint(position);
  core::JointDistributionObject& joint = data_.joints.at(position);
  for (size_t c = 0; c < cells.size(); ++c) {
    const uint64_t count = cells[c];
    if (count == 0) continue;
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
      if (x < ch->histograms.size()) {
        if (auto* h = ch->histograms[x].histogram(); h && y < h->bin_counts.size()) {
          core::add_saturating(h->bin_counts[y], count);
          core::add_saturating(h->total_count, count);
          core::add_saturating(ch->total_count, count);
          applied = true;
        }
      }
    }
    if (applied) core::add_saturating(joint.sample_count, count);
  }
}

void Database::finalize_distributions(const std::vector<DistributionRef>& touched) {
  check_process();
  std::vector<size_t> positions;
  positions.reserve(touched.size());
  for (const auto& [variable, key] : touched) {
    auto id = index_.get(variable, key);
    if (!id) continue;
    auto it = position_by_id_.find(*id);
    if (it == position_by_id_.end()) continue;
    positions.push_back(it->second);
  }
  finalize_positions(positions);
}

void Database::finalize_positions(const std::vector<size_t>& positions) {
  check_process();
  const uint64_t now = core::unix_now();
  // Each position is finalised once, however often it is listed.
  std::vector<size_t> unique(positions);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (size_t pos : unique) {
    if (pos < data_.distributions.size()) finalize_at(pos, now);
  }
}

void Database::finalize_at(size_t position, uint64_t now, std::optional<double> entropy) {
  check_process();
  touch(position);
  auto& d = data_.distributions.at(position);
  d.sample_count = d.repr.total_count();
  d.entropy = entropy ? *entropy : core::stored_entropy(d.repr);
  d.version += 1;
  d.last_updated = now;
}

std::string Database::joint_lookup_key(std::string_view x, std::string_view y, const core::DimensionKey& key) {
  // Length-prefixed, so that different keys never share a text.
  std::string out;
  core::append_sized(out, x);
  core::append_sized(out, y);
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
  std::string_view x = std::min(a, b);
  std::string_view y = std::max(a, b);
  std::string lookup = joint_lookup_key(x, y, key);
  if (auto it = joint_position_.find(lookup); it != joint_position_.end()) return it->second;
  const auto* vx = variable_named(x);
  const auto* vy = variable_named(y);
  if (vx == nullptr || vy == nullptr) throw EngineError("joint variables not found in schema");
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
  joint.version = 1;
  data_.joints.push_back(std::move(joint));
  joint_position_.emplace(std::move(lookup), data_.joints.size() - 1);
  return data_.joints.size() - 1;
}

const core::JointDistributionObject* Database::get_joint_distribution(std::string_view a, std::string_view b,
                                                                      const core::DimensionKey& key) const {
  check_process();
  auto it = joint_position_.find(joint_lookup_key(std::min(a, b), std::max(a, b), key));
  return it == joint_position_.end() ? nullptr : &data_.joints[it->second];
}

core::JointDistributionObject* Database::get_joint_distribution_mut(std::string_view a, std::string_view b,
                                                                    const core::DimensionKey& key) {
  check_process();
  auto it = joint_position_.find(joint_lookup_key(std::min(a, b), std::max(a, b), key));
  if (it == joint_position_.end()) return nullptr;
  touch_joint(it->second);
  return &data_.joints[it->second];
}

size_t Database::distribution_count() const {
  check_process();
  return data_.distributions.size();
}

const core::DistributionObject& Database::distribution_at(size_t position) const {
  check_process();
  return data_.distributions.at(position);
}

size_t Database::joint_count() const {
  check_process();
  return data_.joints.size();
}

const core::JointDistributionObject& Database::joint(size_t position) const {
  check_process();
  return data_.joints.at(position);
}

namespace {

bool holds_all(const core::DimensionKey& key, const std::map<std::string, std::string>& filters) {
  for (const auto& [name, value] : filters) {
    auto it = key.find(name);
    if (it == key.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace

std::optional<size_t> Database::position_of(std::string_view variable, const core::DimensionKey& key) const {
  check_process();
  for (size_t pos : positions_of_variable(variable)) {
    if (data_.distributions[pos].dimension_key == key) return pos;
  }
  return std::nullopt;
}

std::vector<size_t> Database::positions_matching(std::string_view variable,
                                                 const std::map<std::string, std::string>& filters) const {
  check_process();
  std::vector<size_t> out;
  for (size_t pos : positions_of_variable(variable)) {
    if (holds_all(data_.distributions[pos].dimension_key, filters)) out.push_back(pos);
  }
  return out;
}

bool Database::dimension_value_occurs(std::string_view dimension, std::string_view value) const {
  check_process();
  const std::string name(dimension);
  for (const auto& d : data_.distributions) {
    auto it = d.dimension_key.find(name);
    if (it != d.dimension_key.end() && it->second == value) return true;
  }
  return false;
}

const core::DistributionObject* Database::find_distribution_by_reference(
    std::string_view variable, const std::map<std::string, std::string>& filters) const {
  check_process();
  for (size_t pos : positions_of_variable(variable)) {
    const auto& d = data_.distributions[pos];
    bool match = true;
    for (const auto& [name, value] : filters) {
      auto it = d.dimension_key.find(name);
      if (it == d.dimension_key.end() || it->second != value) {
        match = false;
        break;
      }
    }
    if (match) return &d;
  }
  return nullptr;
}

std::vector<std::string> Database::dimension_values(std::string_view dimension) const {
  check_process();
  std::set<std::string_view> values;
  const std::string name(dimension);
  for (const auto& d : data_.distributions) {
    auto it = d.dimension_key.find(name);
    if (it != d.dimension_key.end()) values.insert(it->second);
  }
  return std::vector<std::string>(values.begin(), values.end());
}

const core::DistributionObject* Database::distribution_by_id(uint64_t id) const {
  check_process();
  auto it = position_by_id_.find(id);
  return it == position_by_id_.end() ? nullptr : &data_.distributions[it->second];
}

const std::vector<size_t>& Database::positions_of_variable(std::string_view variable) const {
  check_process();
  static const std::vector<size_t> kNone;
  auto it = positions_by_variable_.find(std::string(variable));
  return it == positions_by_variable_.end() ? kNone : it->second;
}

}  // namespace murv::storage
