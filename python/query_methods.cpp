#include "python/query_methods.h"

#include <utility>

#include "engine/sql/executor.h"
#include "python/gil.h"
#include "python/results.h"

namespace murv::python {

PyObject* murvdb_query(const ModuleRefs& refs, OpenState& state, const std::string& statement) {
  sql::QueryResult table = without_gil([&] { return sql::query(*state.db, state.engine, statement); });
  return make_query_result(refs, std::move(table));
}

}  // namespace murv::python
