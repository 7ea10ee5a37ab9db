// The query engine of one open database handle. It owns only the compare
// cache; every operation is handed the database to read.
#pragma once

#include <memory>

#include "engine/query/cache.h"

namespace murv::query {

struct QueryEngine {
  std::shared_ptr<QueryCache> cache = std::make_shared<QueryCache>();
};

}  // namespace murv::query
