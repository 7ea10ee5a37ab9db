/*
 * Resolves a caller's schema declaration against a stored schema and returns only the dimensions
 * and variables it adds. It also lists the declared joints that are not yet stored and the column
 * names that inference must leave alone. resolve_declaration first rejects names that are declared
 * both ways, or declared and ignored, using name checks alone. It then runs every dimension, and
 * after them every variable, through a resolver against a WorkingSchema copy that grows as each
 * definition is accepted. Conflicts are thrown, so a caller gets either the whole set of additions
 * or none, and parts left open are filled from the sample rows by the inference helpers.
 */
#include "engine/ingest/schema_declaration.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/error.h"
#include "engine/core/json_text.h"
#include "engine/core/range_check.h"

namespace murv::ingest {
namespace {

// Bin count for a new continuous variable that declares none; it is also the count used to test a
// fixed range when the declaration gives no bins.
constexpr uint32_t kDefaultBins = 20;

// Marked noreturn, so after a failed check such as `if (!k) conflict(...)` the following lines can
// dereference the pointer.
[[noreturn]] void conflict(const std::string& message) { throw EngineError(ErrorCode::Schema, message); }

// A schema being extended, with its definitions found by name without a
// scan (declarations may name many thousands of columns).
class WorkingSchema {
 public:
  // Stores positions, not pointers, because add's push_back may reallocate the vectors; emplace
  // keeps the first index when a name repeats.
  explicit WorkingSchema(const core::Schema& schema) : schema_(schema) {
    for (size_t i = 0; i < schema_.variables.size(); ++i) variables_.emplace(schema_.variables[i].name, i);
    for (size_t i = 0; i < schema_.dimensions.size(); ++i) dimensions_.emplace(schema_.dimensions[i].name, i);
  }
  // The returned pointer points into schema_ and must not be held across a later add.
  const core::VariableDefinition* find_variable(const std::string& name) const {
    auto it = variables_.find(name);
    return it == variables_.end() ? nullptr : &schema_.variables[it->second];
  }
  const core::DimensionDefinition* find_dimension(const std::string& name) const {
    auto it = dimensions_.find(name);
    return it == dimensions_.end() ? nullptr : &schema_.dimensions[it->second];
  }
  void add(core::VariableDefinition def) {
    variables_.emplace(def.name, schema_.variables.size());
    schema_.variables.push_back(std::move(def));
  }
  void add(core::DimensionDefinition def) {
    dimensions_.emplace(def.name, schema_.dimensions.size());
    schema_.dimensions.push_back(std::move(def));
  }

 private:
  core::Schema schema_;
  std::unordered_map<std::string, size_t> variables_;  // first of each name
  std::unordered_map<std::string, size_t> dimensions_;
};

// Formats a range as a bracketed pair for error messages, with each bound written by
// append_json_double.
std::string range_text(const core::Range& r) {
  std::string out = "[";
  core::append_json_double(out, r.first);
  out += ", ";
  core::append_json_double(out, r.second);
  out += "]";
  return out;
}

// A given granularity is quoted, e.g. 'daily', and an absent one reads none.
std::string granularity_text(const std::optional<std::string>& g) { return g ? "'" + *g + "'" : "none"; }

// An absent granularity is accepted as a plain dimension; a given one must be one of the four
// names.
void check_granularity(const std::string& name, const std::optional<std::string>& g) {
  if (!g) return;
  if (*g != "daily" && *g != "weekly" && *g != "monthly" && *g != "yearly") {
    conflict("dimension '" + name + "': unknown granularity '" + *g + "'; use daily, weekly, monthly or yearly");
  }
}

// The dimension to add for a declaration, or nothing when the schema
// already has an equal one.
std::optional<core::DimensionDefinition> resolve_dimension(const WorkingSchema& work, const DeclaredDimension& decl,
                                                           const RowSet* rows, const InferConfig& config) {
  // An empty source_column means the dimension reads the column of its own name: {name "day",
  // source ""} reads "day".
  const std::string source = decl.source_column.empty() ? decl.name : decl.source_column;
  if (work.find_variable(decl.name)) {
    conflict("column '" + decl.name + "' is a variable; it cannot be declared a dimension");
  }
  // Checked before the lookup, so an unknown granularity fails even for a dimension that is
  // already stored.
  if (decl.granularity_given) check_granularity(decl.name, decl.granularity);
  // An existing dimension must read the same column; its granularity is compared only when the
  // declaration gives one, and a match adds nothing.
  if (const auto* have = work.find_dimension(decl.name)) {
    if (have->source_column != source) {
      conflict("dimension '" + decl.name + "' already reads column '" + have->source_column + "'; declared '" +
               source + "'");
    }
    if (decl.granularity_given && have->granularity != decl.granularity) {
      conflict("dimension '" + decl.name + "' already has granularity " + granularity_text(have->granularity) +
               "; declared " + granularity_text(decl.granularity));
    }
    return std::nullopt;
  }
  // A new dimension fed by no column would skip every row of this input.
  if (rows && !rows->find_column(source)) {
    // Not a Schema conflict, and only checked when rows are given; with null rows a new dimension
    // is accepted unchecked.
    throw EngineError(ErrorCode::InvalidArgument,
                      "dimension '" + decl.name + "': the input has no column '" + source + "'");
  }
  core::DimensionDefinition def{decl.name, source, decl.granularity};
  if (!decl.granularity_given) {
    // A date dimension when inference would make the column one (dates, or
    // whole numbers that read as years), a plain one otherwise.
    def.granularity = std::nullopt;
    if (rows) {
      // infer_column yields at most one definition. A dimension result carries
      // config.date_granularity for dates or years and none for a plain column, while a variable
      // result leaves the granularity empty.
      core::Schema inferred = infer_column(source, sample_column(*rows, source, config), config);
      if (!inferred.dimensions.empty()) def.granularity = inferred.dimensions[0].granularity;
    }
  }
  return def;
}

// Builds the type of a variable the schema lacks. Categories come from the declaration or from the
// sample in order of first appearance; bins default to kDefaultBins; the range comes from the
// declaration or from the sample.
core::VariableType resolve_new_variable(const DeclaredVariable& decl, const RowSet* rows, const InferConfig& config) {
  if (decl.kind == DeclaredVariable::Kind::Categorical) {
    std::vector<std::string> categories;
    if (decl.categories) {
      categories = *decl.categories;
    } else {
      if (!rows) conflict("variable '" + decl.name + "': no rows to take its categories from; give 'categories'");
      categories = sample_categories(sample_column(*rows, decl.name, config));
      if (categories.empty()) {
        conflict("variable '" + decl.name + "' is declared categorical, but the sample holds no value of it");
      }
    }
    // Only an explicitly declared empty list reaches this, because an empty sample has already
    // failed above.
    if (categories.empty()) conflict("variable '" + decl.name + "' must define at least one category");
    // Sorts a copy, so the declared order is kept while duplicates become adjacent: ["b","a","b"]
    // sorts to ["a","b","b"], and adjacent_find lands on "b".
    std::vector<std::string> sorted = categories;
    std::sort(sorted.begin(), sorted.end());
    if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end()) {
      conflict("variable '" + decl.name + "' lists category '" + *dup + "' twice");
    }
    return core::VariableType{core::VariableType::Categorical{std::move(categories), decl.allow_unknown}};
  }
  const uint32_t bins = decl.bins.value_or(kDefaultBins);
  if (bins == 0) conflict("variable '" + decl.name + "' must have bins > 0");
  core::Range range = decl.range;
  // FromData uses padded_range and Quantile uses quantile_range; both give nothing when the sample
  // has no finite number.
  if (decl.range_rule != DeclaredVariable::RangeRule::Fixed) {
    if (!rows) conflict("variable '" + decl.name + "': no rows to take its range from; give 'range'");
    auto numbers = sample_numbers(sample_column(*rows, decl.name, config));
    // quantile_range takes its vector by value, so numbers is moved into it; padded_range only
    // reads it.
    auto found = decl.range_rule == DeclaredVariable::RangeRule::Quantile ? quantile_range(std::move(numbers))
                                                                          : padded_range(numbers);
    if (!found) {
      conflict("variable '" + decl.name + "' is declared continuous, but the sample holds no finite number of it");
    }
    range = *found;
  }
  return core::VariableType{core::VariableType::Continuous{bins, range}};
}

// The variable to add for a declaration, or nothing when the schema
// already has one it fits.
std::optional<core::VariableDefinition> resolve_variable(const WorkingSchema& work, const DeclaredVariable& decl,
                                                         const RowSet* rows, const InferConfig& config) {
  if (work.find_dimension(decl.name)) {
    conflict("column '" + decl.name + "' is a dimension; it cannot be declared a variable");
  }
  // Checked before the lookup, so a bad fixed range fails whether the variable is new or stored.
  if (decl.kind == DeclaredVariable::Kind::Continuous && decl.range_rule == DeclaredVariable::RangeRule::Fixed) {
    if (!core::usable_range(decl.range, decl.bins.value_or(kDefaultBins))) {
      conflict("variable '" + decl.name + "': range " + range_text(decl.range) +
               " must be finite with min < max");
    }
  }
  const auto* have = work.find_variable(decl.name);
  if (!have) return core::VariableDefinition{decl.name, resolve_new_variable(decl, rows, config)};
  // The kind must match. Categories and allow_unknown are compared only when categories are given,
  // and as ordered vectors, so ["a","b"] conflicts with a stored ["b","a"].
  if (decl.kind == DeclaredVariable::Kind::Categorical) {
    const auto* k = have->var_type.categorical();
    if (!k) conflict("variable '" + decl.name + "' is continuous; declared categorical");
    if (decl.categories && (*decl.categories != k->categories || decl.allow_unknown != k->allow_unknown)) {
      conflict("variable '" + decl.name + "' already has other categories or unknown handling");
    }
    return std::nullopt;
  }
  const auto* c = have->var_type.continuous();
  if (!c) conflict("variable '" + decl.name + "' is categorical; declared continuous");
  // Bins are compared only when declared; left open, any stored count is accepted.
  if (decl.bins && *decl.bins != c->bins) {
    conflict("variable '" + decl.name + "' already has " + std::to_string(c->bins) + " bins; declared " +
             std::to_string(*decl.bins));
  }
  // A stored variable without a range is compared as [0, 1]. Only a Fixed rule is compared, so a
  // range left to the data never conflicts with the stored one.
  const core::Range stored = c->range.value_or(core::Range{0.0, 1.0});
  if (decl.range_rule == DeclaredVariable::RangeRule::Fixed && decl.range != stored) {
    conflict("variable '" + decl.name + "' already has range " + range_text(stored) + "; declared " +
             range_text(decl.range));
  }
  return std::nullopt;
}

}  // namespace

SchemaAdditions resolve_declaration(const core::Schema& current, const SchemaDeclaration& declaration,
                                    const RowSet* rows, const InferConfig& config) {
  // The string_view sets point into the declaration's strings and are only used while it is alive
  // in this call.
  const std::unordered_set<std::string_view> ignored(declaration.ignore.begin(), declaration.ignore.end());
  std::unordered_set<std::string_view> declared_variables;
  for (const auto& v : declaration.variables) declared_variables.insert(v.name);
  for (const auto& d : declaration.dimensions) {
    // A name in both lists is caught while scanning dimensions, so the variable loop checks only
    // the ignore list.
    if (ignored.count(d.name) != 0) conflict("column '" + d.name + "' is both declared and ignored");
    if (declared_variables.count(d.name) != 0) {
      conflict("column '" + d.name + "' is declared both as a dimension and as a variable");
    }
  }
  for (const auto& v : declaration.variables) {
    if (ignored.count(v.name) != 0) conflict("column '" + v.name + "' is both declared and ignored");
  }
  // Resolved in order against a working copy, so that a name declared twice
  // is checked against its own first declaration.
  WorkingSchema work(current);
  SchemaAdditions out;
  for (const auto& d : declaration.dimensions) {
    if (auto def = resolve_dimension(work, d, rows, config)) {
      // Copies into work before moving into out; the reverse order would add a moved-from
      // definition.
      work.add(*def);
      out.dimensions.push_back(std::move(*def));
    }
  }
  for (const auto& v : declaration.variables) {
    // Example: two declarations of new variable "price", with 10 and then 20 bins; the first is
    // added with 10, and the second then conflicts against it.
    if (auto def = resolve_variable(work, v, rows, config)) {
      work.add(*def);
      out.variables.push_back(std::move(*def));
    }
  }
  return out;
}

// Checks each declared pair against the variables of `schema` and keeps it unless that pair, in
// either order, is already stored or already kept. Declaring (a, b) and (b, a) yields only (a, b).
std::vector<std::pair<std::string, std::string>> new_joints(const core::Schema& schema,
                                                            const SchemaDeclaration& declaration) {
  std::vector<std::pair<std::string, std::string>> out;
  // Scans both lists for each pair, so the cost grows with the square of the joint count.
  auto known = [&](const std::string& a, const std::string& b) {
    auto same = [&](const auto& j) { return (j.first == a && j.second == b) || (j.first == b && j.second == a); };
    return std::any_of(schema.joints.begin(), schema.joints.end(), same) || std::any_of(out.begin(), out.end(), same);
  };
  for (const auto& [a, b] : declaration.joints) {
    for (const auto* name : {&a, &b}) {
      // Both names are checked before equality, so (x, x) with an unknown x reports the unknown
      // name.
      if (!schema.find_variable(*name)) conflict("joint (" + a + ", " + b + "): '" + *name + "' is not a variable");
    }
    if (a == b) conflict("joint (" + a + ", " + b + "): a joint needs two different variables");
    if (!known(a, b)) out.emplace_back(a, b);
  }
  return out;
}

// A plain concatenation that keeps duplicates: a stored dimension "day" read from "day" adds "day"
// twice, and a matching declaration adds it again.
std::vector<std::string> decided_columns(const core::Schema& current, const SchemaDeclaration& declaration) {
  std::vector<std::string> out = declaration.ignore;
  for (const auto& d : declaration.dimensions) {
    out.push_back(d.name);
    // An empty source means the name itself is the column, and that name is already listed.
    if (!d.source_column.empty()) out.push_back(d.source_column);
  }
  for (const auto& v : declaration.variables) out.push_back(v.name);
  for (const auto& v : current.variables) out.push_back(v.name);
  for (const auto& d : current.dimensions) {
    out.push_back(d.name);
    out.push_back(d.source_column);
  }
  return out;
}

}  // namespace murv::ingest
