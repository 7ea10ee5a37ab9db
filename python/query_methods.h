// The body of MurvDB.query. murvdb.cpp runs the common prologue (argument
// matching, receiver and thread checks, a shared borrow held for the whole
// call, conversion of `sql_str`, the closed check) and then calls this with
// the handle's database. The statement runs without the interpreter lock.
//
// Returns a new reference (a QueryResult, see make_query_result) or nullptr
// with a Python exception set. It may also throw: the caller converts
// EngineError into MurvError and anything else into an internal fault.
#pragma once

#include <Python.h>

#include <string>

#include "engine/murv.h"
#include "python/module_refs.h"

namespace murv::python {

PyObject* murvdb_query(const ModuleRefs& refs, const murv::Database& db, const std::string& statement);

}  // namespace murv::python
