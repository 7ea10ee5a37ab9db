// The bodies of MurvDB.merge and MurvDB.apply, and of the module function
// count. murvdb.cpp runs the common prologue of the methods (argument
// matching, receiver and thread checks, an exclusive borrow of the target,
// a shared borrow of a source handle) and then calls these.
//
// Each returns a new reference or nullptr with a Python exception set, and
// may throw like the ingestion bodies (the caller converts).
#pragma once

#include <Python.h>

#include <filesystem>
#include <string_view>

#include "engine/murv.h"

namespace murv::python {

// Merges `source` into the target, then flushes. Returns a dict of what the
// merge did (distributions_created, distributions_updated, joints_created,
// joints_updated).
PyObject* murvdb_merge(murv::Database& target, const murv::Database& source, const murv::MergeOptions& options);
// The same for a database directory, opened read-only for the call.
PyObject* murvdb_merge_path(murv::Database& target, const std::filesystem::path& source,
                            const murv::MergeOptions& options);

// Adds partial counts made by count() against this database's schema.
PyObject* murvdb_apply(murv::Database& target, std::string_view partial, const murv::ApplyOptions& options);

// murv_engine.count(source, schema, ...) -> bytes.
PyObject* murv_count(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace murv::python
