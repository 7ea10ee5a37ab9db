/*
 * Checks statement names against the schema and merges a written slice into the form the query
 * layer takes. require_variable and require_dimension scan the declared names and throw a Parse
 * error on a miss; check_slice runs every pair through them, then checks that each value left
 * after merging occurs in stored data.
 */
#include "engine/sql/name_checks.h"

#include <algorithm>

#include "engine/core/error.h"

namespace murv::sql {

namespace {

// A pair under this name selects a variable instead of naming a dimension.
constexpr std::string_view kVariableKey = "variable";

// Whether some stored distribution holds the pair.
bool value_occurs(const storage::Database& db, const std::string& dimension, const std::string& value) {
  return db.dimension_value_occurs(dimension, value);
}

}  // namespace

void require_variable(const storage::Database& db, std::string_view name) {
  const auto& vars = db.schema().variables;
  if (std::none_of(vars.begin(), vars.end(), [&](const auto& v) { return v.name == name; })) {
    throw EngineError(ErrorCode::Parse, "unknown variable '" + std::string(name) + "'");
  }
}

void require_dimension(const storage::Database& db, std::string_view name) {
  const auto& dims = db.schema().dimensions;
  if (std::none_of(dims.begin(), dims.end(), [&](const auto& d) { return d.name == name; })) {
    throw EngineError(ErrorCode::Parse, "unknown dimension '" + std::string(name) + "'");
  }
}

CheckedSlice check_slice(const storage::Database& db, const SliceRef& pairs, const std::vector<DimRef>& filters) {
  CheckedSlice out;
  auto take = [&](const DimRef& p) {
    if (p.dimension == kVariableKey) {
      require_variable(db, p.value);
      out.variable = p.value;
      return;
    }
    require_dimension(db, p.dimension);
    // A later pair for the same dimension replaces the earlier one, so a WHERE filter overrides an
    // AT pair.
    out.dimensions.insert_or_assign(p.dimension, p.value);
  };
  for (const DimRef& p : pairs) take(p);
  for (const DimRef& p : filters) take(p);
  // Values are checked only after merging, so a value that was replaced need not occur.
  for (const auto& [dimension, value] : out.dimensions) {
    if (!value_occurs(db, dimension, value)) {
      throw EngineError(ErrorCode::NotFound, "no data for " + dimension + ":" + value);
    }
  }
  return out;
}

}  // namespace murv::sql
