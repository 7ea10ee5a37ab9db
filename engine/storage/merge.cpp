/*
 * Merges one database's schema and counts into another in two phases. The first phase builds a
 * Plan (new dimensions, variables, categories and joints, plus each categorical variable's merged
 * category positions) from both schemas, and, when counts are requested, checks each source
 * distribution and joint for shape, known categories and totals, and checks that no sum would pass
 * 2^64 - 1; none of this changes the target. The second phase applies the schema changes in an
 * order that lets later steps rely on earlier ones, adds the source counts through the merged
 * positions, and updates each touched distribution or joint once. merge_database refuses to merge
 * a database into itself.
 */
#include "engine/storage/merge.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/error.h"

namespace murv::storage {

namespace {

using core::DistributionRepr;
using core::JointRepr;
using core::VariableDefinition;

EngineError schema_error(std::string message) {
  return EngineError(core::MurvError(core::ErrorKind::SchemaValidation, std::move(message)));
}

EngineError corrupt(std::string message) { return EngineError(ErrorCode::Corruption, std::move(message)); }

std::string named(std::string_view name) { return "'" + std::string(name) + "'"; }

// A continuous variable without a range compares as [0, 1], so an absent range equals an explicit
// one of [0, 1].
core::Range range_of(const core::VariableType::Continuous& c) { return c.range ? *c.range : core::Range{0.0, 1.0}; }

// a + b, or an error when the sum passes 2^64 - 1.
uint64_t checked_add(uint64_t a, uint64_t b, std::string_view what) {
  // The test runs before adding so the sum cannot wrap: a = 2^64 - 2 with b = 2 fails, since a
  // exceeds 2^64 - 3.
  if (a > std::numeric_limits<uint64_t>::max() - b) {
    throw EngineError(ErrorCode::InvalidArgument, "counts of " + std::string(what) + " would pass 2^64 - 1");
  }
  return a + b;
}

uint64_t sum_of(const std::vector<uint64_t>& counts, std::string_view what) {
  uint64_t total = 0;
  for (uint64_t c : counts) total = checked_add(total, c, what);
  return total;
}

// Position of every category name in a variable's merged list; the first
// position wins, as when counting.
using CategoryPositions = std::unordered_map<std::string, uint32_t>;

CategoryPositions positions_of(const std::vector<std::string>& categories) {
  CategoryPositions out;
  out.reserve(categories.size());
  // emplace keeps the first position of a repeated name: ["a", "b", "a"] gives a -> 0 and b -> 1.
  for (size_t i = 0; i < categories.size(); ++i) out.emplace(categories[i], static_cast<uint32_t>(i));
  return out;
}

// What the merge will change in the target's schema, and how source
// category positions map onto the merged lists. Built without touching the
// target.
struct Plan {
  // Definitions the target lacks, taken from the source as they stand.
  std::vector<core::DimensionDefinition> new_dimensions;
  std::vector<VariableDefinition> new_variables;
  // Per existing variable, the source category names the target lacks, in source order.
  std::vector<std::pair<std::string, std::vector<std::string>>> added_categories;
  // Source joint pairs that the target does not declare in either order, each pair at most once.
  std::vector<std::pair<std::string, std::string>> new_joints;
  // Categorical variables of the merged schema: name -> positions.
  std::unordered_map<std::string, CategoryPositions> categories;
};

void plan_dimensions(const core::Schema& target, const core::Schema& source, Plan& plan) {
  for (const auto& d : source.dimensions) {
    if (target.find_variable(d.name) != nullptr) {
      // A name may not be a variable on one side and a dimension on the other.
      throw schema_error(named(d.name) + " is a variable here and a dimension in the other database");
    }
    const auto* mine = target.find_dimension(d.name);
    if (mine == nullptr) {
      plan.new_dimensions.push_back(d);
    } else if (!(*mine == d)) {
      throw schema_error("dimension " + named(d.name) + " is defined differently (source column or granularity)");
    }
  }
}

void plan_variables(const core::Schema& target, const core::Schema& source, Plan& plan) {
  for (const auto& v : target.variables) {
    // The target's positions are seeded first, so source names only extend them: target [a, b]
    // with source [b, c] gives c position 2 and added [c].
    if (auto* c = v.var_type.categorical()) plan.categories.emplace(v.name, positions_of(c->categories));
  }
  for (const auto& v : source.variables) {
    if (target.find_dimension(v.name) != nullptr) {
      throw schema_error(named(v.name) + " is a dimension here and a variable in the other database");
    }
    const VariableDefinition* mine = target.find_variable(v.name);
    if (mine == nullptr) {
      // A variable only the source defines keeps the source's whole definition, categories
      // included.
      plan.new_variables.push_back(v);
      if (auto* c = v.var_type.categorical()) plan.categories.emplace(v.name, positions_of(c->categories));
      continue;
    }
    const auto* my_cont = mine->var_type.continuous();
    const auto* their_cont = v.var_type.continuous();
    if ((my_cont == nullptr) != (their_cont == nullptr)) {
      throw schema_error("variable " + named(v.name) + " is continuous in one database and categorical in the other");
    }
    if (my_cont != nullptr) {
      // Continuous variables must agree on bins and range, because histograms are added bin by
      // bin.
      if (my_cont->bins != their_cont->bins || range_of(*my_cont) != range_of(*their_cont)) {
        throw schema_error("variable " + named(v.name) + " has other bins or another range in the other database");
      }
      continue;
    }
    const auto& mine_cat = *mine->var_type.categorical();
    const auto& their_cat = *v.var_type.categorical();
    // Both sides must agree on allow_unknown, since unknown counts are added as they are.
    if (mine_cat.allow_unknown != their_cat.allow_unknown) {
      throw schema_error("variable " + named(v.name) + " allows unknown categories in one database only");
    }
    CategoryPositions& positions = plan.categories.at(v.name);
    std::vector<std::string> added;
    for (const auto& c : their_cat.categories) {
      if (positions.count(c) != 0) continue;
      positions.emplace(c, static_cast<uint32_t>(positions.size()));
      added.push_back(c);
    }
    // The merged list must stay within the count-cell limit; too_many_bins reports the size it
    // would reach.
    if (mine_cat.categories.size() + added.size() > kMaxCountCells) {
      throw too_many_bins(v.name, mine_cat.categories.size() + added.size());
    }
    if (!added.empty()) plan.added_categories.emplace_back(v.name, std::move(added));
  }
}

void plan_joints(const core::Schema& target, const core::Schema& source, Plan& plan) {
  auto declared = [](const std::vector<std::pair<std::string, std::string>>& joints, const std::string& a,
                     const std::string& b) {
    for (const auto& [x, y] : joints) {
      if ((x == a && y == b) || (x == b && y == a)) return true;
    }
    return false;
  };
  for (const auto& [a, b] : source.joints) {
    // The pair's order does not matter: (a, b) and (b, a) name the same joint.
    if (!declared(target.joints, a, b) && !declared(plan.new_joints, a, b)) plan.new_joints.emplace_back(a, b);
  }
}

// Variables of the merged schema: the source's definition, else the target's.
struct MergedShape {
  // Views the schema as it will be after the merge; used to check that each new joint names two
  // variables.
  const core::Schema& target;
  const core::Schema& source;
  const Plan& plan;

  const VariableDefinition* variable(std::string_view name) const {
    const VariableDefinition* v = source.find_variable(name);
    return v != nullptr ? v : target.find_variable(name);
  }
};

// The source side of a stored distribution must have the shape its own
// schema gives it, and its category names must be known to the merge.
void check_distribution(const core::DistributionObject& d, const core::Schema& source, const Plan& plan) {
  const std::string what = "the distribution of " + named(d.variable);
  const VariableDefinition* def = source.find_variable(d.variable);
  // Checks run only when counts are merged, before any target change, so a bad record stops the
  // merge with nothing applied.
  if (def == nullptr) throw corrupt(what + " has no variable in its schema");
  if (const auto* h = d.repr.histogram()) {
    const auto* c = def->var_type.continuous();
    if (c == nullptr || h->bin_counts.size() != c->bins) throw corrupt(what + " does not have the shape of its variable");
    // A histogram must have the variable's bin count, and its total must equal the sum of its
    // bins.
    if (sum_of(h->bin_counts, what) != h->total_count) throw corrupt(what + " has a total that is not the sum of its counts");
    return;
  }
  const auto& cat = *d.repr.categorical();
  if (def->var_type.categorical() == nullptr || cat.counts.size() != cat.categories.size()) {
    throw corrupt(what + " does not have the shape of its variable");
  }
  // Positions hold the target's names and every source name, so a missing name is one that neither
  // schema lists.
  const CategoryPositions& positions = plan.categories.at(d.variable);
  for (const auto& name : cat.categories) {
    if (positions.count(name) == 0) throw corrupt(what + " has the category '" + name + "' that its schema lacks");
  }
  // A categorical total covers the counts per category plus the unknown count.
  if (checked_add(sum_of(cat.counts, what), cat.unknown_count, what) != cat.total_count) {
    throw corrupt(what + " has a total that is not the sum of its counts");
  }
}

// Rows x columns of every table of a joint, and its total.
uint64_t check_rows(const std::vector<std::vector<uint64_t>>& rows, size_t n_rows, size_t n_cols,
                    const std::string& what) {
  // Each row must have n_cols cells; the returned total sums every cell, checked against overflow.
  if (rows.size() != n_rows) throw corrupt(what + " does not have the shape of its variables");
  uint64_t total = 0;
  for (const auto& row : rows) {
    if (row.size() != n_cols) throw corrupt(what + " does not have the shape of its variables");
    total = checked_add(total, sum_of(row, what), what);
  }
  return total;
}

void check_joint(const core::JointDistributionObject& j, const core::Schema& source, const Plan& plan) {
  const auto& [x, y] = j.variables;
  const std::string what = "the joint of " + named(x) + " and " + named(y);
  const VariableDefinition* vx = source.find_variable(x);
  const VariableDefinition* vy = source.find_variable(y);
  // A stored joint must name its variables in ascending order, both defined in the source schema.
  if (vx == nullptr || vy == nullptr || !(x < y)) throw corrupt(what + " has no variables in its schema");
  // The empty joint for these variables fixes which kind the repr must be, and the grid's bin
  // counts.
  const JointRepr expected = JointRepr::empty_for(*vx, *vy);
  if (expected.value.index() != j.repr.value.index()) throw corrupt(what + " does not have the shape of its variables");
  auto known = [&](const std::string& variable, const std::vector<std::string>& names) {
    const CategoryPositions& positions = plan.categories.at(variable);
    for (const auto& name : names) {
      if (positions.count(name) == 0) throw corrupt(what + " has the category '" + name + "' that its schema lacks");
    }
  };
  uint64_t total = 0;
  if (const auto* g = std::get_if<JointRepr::HistogramGrid>(&j.repr.value)) {
    const auto& e = std::get<JointRepr::HistogramGrid>(expected.value);
    total = check_rows(g->counts, e.x_bins, e.y_bins, what);
  } else if (const auto* t = std::get_if<JointRepr::ContingencyTable>(&j.repr.value)) {
    // A contingency table's shape follows its own category lists, and every name must be known to
    // the merge.
    total = check_rows(t->counts, t->x_categories.size(), t->y_categories.size(), what);
    known(x, t->x_categories);
    known(y, t->y_categories);
  } else {
    const auto& ch = std::get<JointRepr::ConditionalHistograms>(j.repr.value);
    const bool x_categorical = vx->var_type.categorical() != nullptr;
    // The condition categories come from the categorical side, and each histogram must have the
    // continuous side's bin count.
    known(x_categorical ? x : y, ch.condition_categories);
    const uint32_t bins = (x_categorical ? vy : vx)->var_type.continuous()->bins;
    if (ch.histograms.size() != ch.condition_categories.size()) {
      throw corrupt(what + " does not have the shape of its variables");
    }
    for (const auto& h : ch.histograms) {
      const auto* hist = h.histogram();
      if (hist == nullptr || hist->bin_counts.size() != bins) throw corrupt(what + " does not have the shape of its variables");
      total = checked_add(total, sum_of(hist->bin_counts, what), what);
    }
  }
  // The repr's total must equal the sum of every table cell or bin.
  if (total != j.repr.total_count()) throw corrupt(what + " has a total that is not the sum of its counts");
}

// Summing must not wrap: checked against the target's totals before any
// count changes.
void check_sums(const Database& target, const MergeSource& source) {
  for (size_t i = 0; i < source.distribution_count(); ++i) {
    const core::DistributionObject& d = source.distribution(i);
    // Only records the target already has can overflow; new ones start at zero.
    if (auto pos = target.position_of(d.variable, d.dimension_key)) {
      checked_add(target.distribution_at(*pos).repr.total_count(), d.repr.total_count(),
                  "the distribution of " + named(d.variable));
    }
  }
  for (size_t i = 0; i < source.joint_count(); ++i) {
    const core::JointDistributionObject& j = source.joint(i);
    if (const auto* mine = target.get_joint_distribution(j.variables.first, j.variables.second, j.dimension_key)) {
      checked_add(mine->repr.total_count(), j.repr.total_count(),
                  "the joint of " + named(j.variables.first) + " and " + named(j.variables.second));
    }
  }
}

// Adds rows whose row / column positions are mapped through `row_map` and
// `col_map` (nullptr: the same position).
void add_rows(std::vector<std::vector<uint64_t>>& to, const std::vector<std::vector<uint64_t>>& from,
              const std::vector<uint32_t>* row_map, const std::vector<uint32_t>* col_map) {
  // to must already have every mapped row and column; extend_categories runs in the apply phase
  // before any counts are added.
  for (size_t r = 0; r < from.size(); ++r) {
    auto& row = to[row_map ? (*row_map)[r] : r];
    for (size_t c = 0; c < from[r].size(); ++c) row[col_map ? (*col_map)[c] : c] += from[r][c];
  }
}

std::vector<uint32_t> map_names(const std::vector<std::string>& names, const CategoryPositions& positions) {
  std::vector<uint32_t> out;
  out.reserve(names.size());
  // at throws for an unknown name; the checks before apply already rejected such names.
  for (const auto& n : names) out.push_back(positions.at(n));
  return out;
}

void add_joint(core::JointDistributionObject& to, const core::JointDistributionObject& from, const Plan& plan) {
  if (auto* g = std::get_if<JointRepr::HistogramGrid>(&to.repr.value)) {
    const auto& src = std::get<JointRepr::HistogramGrid>(from.repr.value);
    // Grids add cell by cell, because both sides have the same bins on each axis.
    add_rows(g->counts, src.counts, nullptr, nullptr);
    g->total_count += src.total_count;
  } else if (auto* t = std::get_if<JointRepr::ContingencyTable>(&to.repr.value)) {
    const auto& src = std::get<JointRepr::ContingencyTable>(from.repr.value);
    // Source rows and columns are moved to the merged positions: source x [b, c] against target
    // [a, b, c] gives rows [1, 2].
    const auto rows = map_names(src.x_categories, plan.categories.at(from.variables.first));
    const auto cols = map_names(src.y_categories, plan.categories.at(from.variables.second));
    add_rows(t->counts, src.counts, &rows, &cols);
    t->total_count += src.total_count;
  } else {
    auto& ch = std::get<JointRepr::ConditionalHistograms>(to.repr.value);
    const auto& src = std::get<JointRepr::ConditionalHistograms>(from.repr.value);
    // The categorical side is the one with merged category positions; its condition categories
    // choose the target histogram row.
    const bool x_categorical = plan.categories.count(from.variables.first) != 0;
    const auto rows = map_names(src.condition_categories,
                                plan.categories.at(x_categorical ? from.variables.first : from.variables.second));
    for (size_t r = 0; r < src.histograms.size(); ++r) {
      auto& h = *ch.histograms[rows[r]].histogram();
      const auto& sh = *src.histograms[r].histogram();
      for (size_t b = 0; b < sh.bin_counts.size(); ++b) h.bin_counts[b] += sh.bin_counts[b];
      h.total_count += sh.total_count;
    }
    ch.total_count += src.total_count;
  }
}

}  // namespace

MergeReport merge_into(Database& target, const MergeSource& source_in, const MergeOptions& options) {
  target.require_writable();
  if (source_in.schema == nullptr) throw EngineError(ErrorCode::InvalidArgument, "merge source has no schema");
  // A copy: the target's schema changes below, and a partial's source
  // schema is the target's own.
  const core::Schema source_schema = *source_in.schema;
  // source points at the copy so every check reads the schema as it was before the merge.
  const MergeSource source{&source_schema, source_in.distributions, source_in.joints, source_in.database};
  const core::Schema& mine = target.schema();

  // 1. Check everything; nothing changes.
  Plan plan;
  plan_dimensions(mine, source_schema, plan);
  plan_variables(mine, source_schema, plan);
  plan_joints(mine, source_schema, plan);
  MergedShape merged{mine, source_schema, plan};
  for (const auto& [a, b] : plan.new_joints) {
    const VariableDefinition* va = merged.variable(a);
    const VariableDefinition* vb = merged.variable(b);
    // A new joint must name two distinct variables of the merged schema.
    if (va == nullptr || vb == nullptr || a == b) throw corrupt("the joint of " + named(a) + " and " + named(b) + " names no two variables");
  }
  if (options.counts) {
    for (size_t i = 0; i < source.distribution_count(); ++i) check_distribution(source.distribution(i), source_schema, plan);
    for (size_t i = 0; i < source.joint_count(); ++i) check_joint(source.joint(i), source_schema, plan);
    // Runs after the per-record checks, so sums are only tested on records known to be well
    // formed.
    check_sums(target, source);
  }

  // 2. Apply.
  MergeReport report;
  // Order matters: joints need their variables defined, and counts need the extended category
  // lists to fit the mapped vectors.
  for (auto& d : plan.new_dimensions) target.define_dimension(std::move(d));
  for (auto& v : plan.new_variables) target.define_variable(std::move(v));
  for (const auto& [name, added] : plan.added_categories) target.extend_categories(name, added);
  for (const auto& [a, b] : plan.new_joints) target.define_joint(a, b);
  // With counts off the merge changes only the schema, and the report stays zero.
  if (!options.counts) return report;

  // One timestamp is used for every record this merge touches.
  const uint64_t now = core::unix_now();
  std::vector<size_t> touched;
  touched.reserve(source.distribution_count());
  std::vector<uint64_t> mapped;
  for (size_t i = 0; i < source.distribution_count(); ++i) {
    const core::DistributionObject& d = source.distribution(i);
    const size_t before = target.distribution_count();
    const size_t pos = target.ensure_distribution_position(d.variable, d.dimension_key);
    // A new target record shows up as a larger distribution count; otherwise an existing one was
    // updated.
    if (target.distribution_count() > before) {
      ++report.distributions_created;
    } else {
      ++report.distributions_updated;
    }
    if (const auto* h = d.repr.histogram()) {
      target.increment_at(pos, CountDelta::Kind::Histogram, h->bin_counts, 0);
    } else {
      const auto& cat = *d.repr.categorical();
      const CategoryPositions& positions = plan.categories.at(d.variable);
      // mapped has one cell per merged category: target [a, b, c] with source [b, c] counts [3, 4]
      // gives [0, 3, 4].
      mapped.assign(positions.size(), 0);
      for (size_t i = 0; i < cat.counts.size(); ++i) mapped[positions.at(cat.categories[i])] += cat.counts[i];
      target.increment_at(pos, CountDelta::Kind::Categorical, mapped, cat.unknown_count);
    }
    touched.push_back(pos);
  }
  // A position that several source records hit is finalized once.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (size_t pos : touched) target.finalize_at(pos, now);

  std::vector<size_t> joints_touched;
  for (size_t i = 0; i < source.joint_count(); ++i) {
    const core::JointDistributionObject& j = source.joint(i);
    const size_t before = target.joint_count();
    // As with distributions, a larger joint count means the joint was created.
    const size_t pos = target.ensure_joint_position(j.variables.first, j.variables.second, j.dimension_key);
    if (target.joint_count() > before) {
      ++report.joints_created;
    } else {
      ++report.joints_updated;
    }
    add_joint(target.joint_at(pos), j, plan);
    joints_touched.push_back(pos);
  }
  std::sort(joints_touched.begin(), joints_touched.end());
  joints_touched.erase(std::unique(joints_touched.begin(), joints_touched.end()), joints_touched.end());
  for (size_t pos : joints_touched) {
    auto& joint = target.joint_at(pos);
    // Each touched joint has its sample count reset to its new total and its version raised once,
    // however many source joints were added to it.
    joint.sample_count = joint.repr.total_count();
    joint.version += 1;
    joint.last_updated = now;
  }
  return report;
}

MergeReport merge_database(Database& target, const Database& source, const MergeOptions& options) {
  bool same = &target == &source;
  // Two file-backed databases are compared by the files themselves; on error
  // std::filesystem::equivalent returns false, and in-memory databases are compared only by
  // address.
  if (!same && !target.in_memory() && !source.in_memory()) {
    std::error_code ec;
    same = std::filesystem::equivalent(target.path(), source.path(), ec);
  }
  if (same) throw EngineError(ErrorCode::InvalidArgument, "cannot merge a database into itself");
  return merge_into(target, MergeSource::of(source), options);
}

}  // namespace murv::storage
