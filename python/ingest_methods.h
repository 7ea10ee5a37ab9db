// The bodies of MurvDB.ingest and MurvDB.ingest_records. murvdb.cpp runs the
// common prologue (argument matching, receiver and thread checks, an
// exclusive borrow held for the whole call, argument conversion, the closed
// check) and then calls these with the handle's open state. The interpreter
// lock is held throughout.
//
// Both return a new reference (an IngestReport, see make_ingest_report) or
// nullptr with a Python exception set. They may also throw: the caller
// converts EngineError and core::MurvError into MurvError and anything else
// into an internal fault.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "python/module_refs.h"
#include "python/open_state.h"

namespace murv::python {

// The converted arguments of ingest, defaults already applied for the ones
// that were omitted or None.
struct IngestArgs {
  std::filesystem::path path;
  // A columnar source given instead of a path (borrowed; see arrow_ingest.h).
  PyObject* source = nullptr;
  uint64_t max_categories = 50;
  std::vector<std::string> date_columns;
  std::string date_granularity = "yearly";
};

PyObject* murvdb_ingest(const ModuleRefs& refs, OpenState& state, const IngestArgs& args);

// `records` is a borrowed reference to a list (or list subclass); its items
// are not checked yet. Converting them may run Python code (str() of a
// value) that re-enters the handle; the exclusive borrow refuses that with
// RuntimeError.
PyObject* murvdb_ingest_records(const ModuleRefs& refs, OpenState& state, PyObject* records);

}  // namespace murv::python
