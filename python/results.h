// The read-only result classes: DatabaseStats, IngestReport and QueryResult.
// None has a constructor, every attribute is a read-only property, and none
// is bound to a thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/murv.h"
#include "python/module_refs.h"

namespace murv::python {

// Each returns a new reference to the class, or nullptr with an exception set.
PyTypeObject* new_database_stats_type();
PyTypeObject* new_ingest_report_type();
PyTypeObject* new_query_result_type();

// Each returns a new instance, or nullptr with an exception set. They may
// throw std::bad_alloc; callers run them under `guarded`.
PyObject* make_database_stats(const ModuleRefs& refs, const murv::DatabaseStats& stats);
PyObject* make_ingest_report(const ModuleRefs& refs, const murv::IngestReport& report);
PyObject* make_query_result(const ModuleRefs& refs, murv::QueryResult table);

}  // namespace murv::python
