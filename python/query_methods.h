// The body of MurvDB.query. murvdb.cpp runs the common prologue (argument
// matching, receiver and thread checks, a shared borrow held for the whole
// call, conversion of `sql_str`, the closed check) and then calls this with
// the handle's open state. The interpreter lock is held throughout.
//
// Returns a new reference (a QueryResult, see make_query_result) or nullptr
// with a Python exception set. It may also throw: the caller converts
// EngineError and core::MurvError into MurvError and anything else into an
// internal fault.
#pragma once

#include <Python.h>

#include <string>

#include "python/module_refs.h"
#include "python/open_state.h"

namespace murv::python {

PyObject* murvdb_query(const ModuleRefs& refs, OpenState& state, const std::string& statement);

}  // namespace murv::python
