// What an open MurvDB handle owns. The parts live and die together: they are
// made by open/create and released by close, __exit__ or garbage collection.
#pragma once

#include <memory>

#include "engine/query/query_engine.h"
#include "engine/storage/database.h"

namespace murv::python {

struct OpenState {
  std::unique_ptr<storage::Database> db;
  // Holds the compare cache; lives exactly as long as the open handle.
  query::QueryEngine engine;
};

// Builds the open state around a freshly opened database.
std::unique_ptr<OpenState> make_open_state(std::unique_ptr<storage::Database> db);

}  // namespace murv::python
