/*
 * Picks the variable a query runs on: the first candidate that holds a value, otherwise the
 * schema's first variable, and it throws when the schema has none.
 */
#include "engine/query/query_engine.h"

#include "engine/core/error.h"

namespace murv::query {

std::string choose_variable(const core::Schema& schema,
                            std::initializer_list<std::optional<std::string>> candidates) {
  for (const auto& c : candidates) {
    if (c.has_value()) return *c;
  }
  if (schema.variables.empty()) throw EngineError("no variable available in schema");
  return schema.variables.front().name;
}

}  // namespace murv::query
