// The bodies of MurvDB.ingest and MurvDB.ingest_records. murvdb.cpp runs the
// common prologue (argument matching, receiver and thread checks, an
// exclusive borrow held for the whole call, argument conversion, the closed
// check) and then calls these with the handle's database. The engine's
// reading and counting run without the interpreter lock; converting records
// and building the report run with it.
//
// Both return a new reference (an IngestReport, see make_ingest_report) or
// nullptr with a Python exception set. They may also throw: the caller
// converts EngineError into MurvError and anything else into an internal
// fault.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/murv.h"
#include "python/module_refs.h"

namespace murv::python {

// The parameters of MurvDB.ingest, in order; murvdb.cpp matches them and
// hands the values to convert_ingest_args.
inline constexpr const char* kIngestNames[] = {
    "path",       "max_categories", "date_columns", "date_granularity", "dimensions", "variables",
    "ignore",     "sample_rows",    "joints",       "null_values",      "delimiter",
};
inline constexpr size_t kIngestArgCount = sizeof(kIngestNames) / sizeof(kIngestNames[0]);

// The converted arguments of ingest, defaults already applied for the ones
// that were omitted or None.
struct IngestArgs {
  std::filesystem::path path;
  // A columnar source given instead of a path (borrowed; see arrow_ingest.h).
  PyObject* source = nullptr;
  murv::IngestOptions options;
};

// `values` as matched against kIngestNames (nullptr for omitted ones).
IngestArgs convert_ingest_args(PyObject* const* values);

PyObject* murvdb_ingest(const ModuleRefs& refs, murv::Database& db, const IngestArgs& args);

// The parameters of MurvDB.declare, in order.
inline constexpr const char* kDeclareNames[] = {"dimensions", "variables", "joints"};

// Extends the schema by the declaration (see MurvDB.declare); returns None.
PyObject* murvdb_declare(murv::Database& db, PyObject* const* values);

// `records` is a borrowed reference to a list (or list subclass); its items
// are not checked yet. Converting them may run Python code (str() of a
// value) that re-enters the handle; the exclusive borrow refuses that with
// RuntimeError.
PyObject* murvdb_ingest_records(const ModuleRefs& refs, murv::Database& db, PyObject* records,
                                const murv::IngestOptions& options);

// The parameters of MurvDB.ingest_records, in order.
inline constexpr const char* kIngestRecordsNames[] = {"records", "dimensions", "variables",
                                                      "ignore",  "joints",     "null_values"};
inline constexpr size_t kIngestRecordsArgCount = sizeof(kIngestRecordsNames) / sizeof(kIngestRecordsNames[0]);

// `values` as matched against kIngestRecordsNames: the declaration and the
// missing-value texts; records are counted in one batch and nothing is
// inferred (only declared definitions are added to the schema).
murv::IngestOptions convert_ingest_records_args(PyObject* const* values);

}  // namespace murv::python
