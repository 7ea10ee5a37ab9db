#include "python/query_methods.h"

#include "engine/sql/executor.h"
#include "python/results.h"

namespace murv::python {

PyObject* murvdb_query(const ModuleRefs& refs, OpenState& state, const std::string& statement) {
  return make_query_result(refs, sql::query(*state.db, state.engine, statement));
}

}  // namespace murv::python
