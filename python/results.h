// The read-only result classes: DatabaseStats, IngestReport and QueryResult.
// None has a constructor, every attribute is a read-only property, and none
// is bound to a thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/query_result.h"
#include "engine/storage/database.h"
#include "python/module_refs.h"

namespace murv::python {

// The fields of an ingestion report, in declaration order.
struct ReportFields {
  uint64_t total_rows = 0;
  uint64_t processed_rows = 0;
  uint64_t skipped_rows = 0;
  uint64_t distributions_updated = 0;
  uint64_t elapsed_ms = 0;
};

// Each returns a new reference to the class, or nullptr with an exception set.
PyTypeObject* new_database_stats_type();
PyTypeObject* new_ingest_report_type();
PyTypeObject* new_query_result_type();

// Each returns a new instance, or nullptr with an exception set. They may
// throw std::bad_alloc; callers run them under `guarded`.
PyObject* make_database_stats(const ModuleRefs& refs, const storage::DatabaseStats& stats);
// `clipped`: per variable, values counted in an edge bin (IngestReport.clipped).
PyObject* make_ingest_report(const ModuleRefs& refs, const ReportFields& fields,
                             const std::vector<std::pair<std::string, uint64_t>>& clipped = {});
PyObject* make_query_result(const ModuleRefs& refs, sql::QueryResult table);

}  // namespace murv::python
