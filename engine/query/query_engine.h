// The query engine of one open database handle. It owns only the compare
// cache; every operation is handed the database to read.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/schema.h"
#include "engine/query/cache.h"

namespace murv::query {

struct QueryEngine {
  std::shared_ptr<QueryCache> cache = std::make_shared<QueryCache>();
};

// The first candidate present, else the first variable of the schema.
// Throws EngineError "no variable available in schema" when there is none.
std::string choose_variable(const core::Schema& schema,
                            std::initializer_list<std::optional<std::string>> candidates);

}  // namespace murv::query
