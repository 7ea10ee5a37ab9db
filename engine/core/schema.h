// The schema: which variables are counted, which dimensions slice the rows,
// and which variable pairs have joint count tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace murv::core {

// (min, max) of a continuous variable; an absent range means [0.0, 1.0].
using Range = std::pair<double, double>;

namespace var_types {
// `bins` equal-width bins over `range`.
struct Continuous {
  uint32_t bins = 0;
  std::optional<Range> range;
  bool operator==(const Continuous&) const = default;
};
// Count position i belongs to categories[i]; values outside the list go to
// the unknown bucket when `allow_unknown` is set and are dropped otherwise.
struct Categorical {
  std::vector<std::string> categories;
  bool allow_unknown = false;
  bool operator==(const Categorical&) const = default;
};
}  // namespace var_types

struct VariableType {
  using Continuous = var_types::Continuous;
  using Categorical = var_types::Categorical;

  std::variant<Continuous, Categorical> value;

  const Continuous* continuous() const { return std::get_if<Continuous>(&value); }
  const Categorical* categorical() const { return std::get_if<Categorical>(&value); }
  bool operator==(const VariableType&) const = default;
};

struct VariableDefinition {
  std::string name;
  VariableType var_type;
  bool operator==(const VariableDefinition&) const = default;
};

struct DimensionDefinition {
  std::string name;
  std::string source_column;
  // Date bucketing ("daily", "weekly", "monthly", "yearly"); absent for plain
  // dimensions. Stored as given, interpreted only by ingestion.
  std::optional<std::string> granularity;
  bool operator==(const DimensionDefinition&) const = default;
};

struct Schema {
  std::vector<VariableDefinition> variables;
  std::vector<DimensionDefinition> dimensions;
  std::vector<std::pair<std::string, std::string>> joints;

  // Both throw MurvError(SchemaValidation) and leave the schema unchanged on
  // failure; on success the definition is appended.
  void define_variable(VariableDefinition definition);
  void define_dimension(DimensionDefinition definition);

  // First variable / dimension with this exact name, or nullptr.
  const VariableDefinition* find_variable(std::string_view name) const;
  const DimensionDefinition* find_dimension(std::string_view name) const;

  // Compact JSON: {"variables":[...],"dimensions":[...],"joints":[...]}.
  std::string to_json() const;
  void append_json(std::string& out) const;

  bool operator==(const Schema&) const = default;
};

}  // namespace murv::core
