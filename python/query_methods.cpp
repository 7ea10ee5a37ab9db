/*
 * Moves the engine's result table, computed without the interpreter lock, into a new QueryResult
 * object.
 */
#include "python/query_methods.h"

#include <utility>

#include "python/gil.h"
#include "python/results.h"

namespace murv::python {

PyObject* murvdb_query(const ModuleRefs& refs, const murv::Database& db, const std::string& statement) {
  murv::QueryResult table = without_gil([&] { return db.query(statement); });
  return make_query_result(refs, std::move(table));
}

}  // namespace murv::python
