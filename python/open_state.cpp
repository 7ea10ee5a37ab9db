/*
 * Wraps a freshly opened storage database in an OpenState whose query engine is
 * default-constructed.
 */
#include "python/open_state.h"

#include <utility>

namespace murv::python {

std::unique_ptr<OpenState> make_open_state(std::unique_ptr<storage::Database> db) {
  auto state = std::make_unique<OpenState>();
  state->db = std::move(db);
  return state;
}

}  // namespace murv::python
