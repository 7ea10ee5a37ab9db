// DatabaseStats and IngestReport: plain records of unsigned numbers.
#include "python/results.h"

#include <cstdint>
#include <new>

#include "python/py_ref.h"

namespace murv::python {

namespace {

// Frees an instance of either result class. The type is read before tp_free because `self` must
// not be touched once its memory is gone. The reference that a heap-type instance holds on its
// class is dropped last, so the class outlives the free call that it supplies.
void plain_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Without this decrement, each instance would leak one reference to its class, and the class
  // could never be collected.
  Py_DECREF(type);
}

// --- DatabaseStats ---

struct DatabaseStatsObject {
  PyObject_HEAD
  murv::DatabaseStats stats;
};

// The cast is only valid for objects whose class was built from stats_spec. The getters and repr
// below are reached only through that class's slots.
const murv::DatabaseStats& stats_of(PyObject* self) {
  return reinterpret_cast<DatabaseStatsObject*>(self)->stats;
}

// Each instantiation reads one uint64_t field through a pointer-to-member, so one template serves
// every property. With no setter in the table, Python gets a read-only attribute, and assigning to
// it raises AttributeError.
template <uint64_t murv::DatabaseStats::*Field>
PyObject* stats_get(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(stats_of(self).*Field);
}

PyObject* stats_repr(PyObject* self) {
  const murv::DatabaseStats& s = stats_of(self);
  // %llu needs an unsigned long long, so each uint64_t is cast, since uint64_t may be unsigned
  // long on some platforms. The result is a new str reference, or nullptr with an exception set.
  return PyUnicode_FromFormat("DatabaseStats(distributions=%llu, total_samples=%llu, variables=%llu, dimensions=%llu)",
                              static_cast<unsigned long long>(s.distributions),
                              static_cast<unsigned long long>(s.total_samples),
                              static_cast<unsigned long long>(s.variables),
                              static_cast<unsigned long long>(s.dimensions));
}

// The table ends with an all-null sentinel entry, which Python uses to find the end, so new
// properties go above it.
PyGetSetDef stats_getset[] = {
    {"distributions", stats_get<&murv::DatabaseStats::distributions>, nullptr,
     "Stored single-variable distributions (one per variable and slice).", nullptr},
    {"total_samples", stats_get<&murv::DatabaseStats::total_samples>, nullptr,
     "Values counted over all distributions.", nullptr},
    {"variables", stats_get<&murv::DatabaseStats::variables>, nullptr, "Variables in the schema.", nullptr},
    {"dimensions", stats_get<&murv::DatabaseStats::dimensions>, nullptr, "Dimensions in the schema.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No Py_tp_new slot is given, and the spec also sets Py_TPFLAGS_DISALLOW_INSTANTIATION, so
// instances come only from make_database_stats. Python code cannot build one.
PyType_Slot stats_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
    {Py_tp_getset, stats_getset},
    {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
    {Py_tp_doc, const_cast<char*>(
                    "What a database holds, as MurvDB.stats() counted it (read-only).\n\n"
                    "    >>> db.stats()\n"
                    "    DatabaseStats(distributions=360, total_samples=9000000, variables=9, dimensions=1)\n")},
    {0, nullptr},
};

// The fields are, in order: name, basic size covering the head plus the engine record, item size 0
// (no variable-length tail), flags, then slots.
PyType_Spec stats_spec = {
    "murv_engine.DatabaseStats",
    sizeof(DatabaseStatsObject),
    0,
    kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stats_slots,
};

// --- IngestReport ---

struct IngestReportObject {
  PyObject_HEAD
  // The counters; its `clipped` list is left empty, the dict below holds it.
  murv::IngestReport fields;
  PyObject* clipped;  // dict name -> count, owned
};

// Undoes both steps of make_ingest_report in reverse. First the owned dict is released, where
// Py_CLEAR tolerates a null pointer. Then the placement-new'd IngestReport is destroyed
// explicitly, because tp_free only releases raw memory and would skip its destructor. Then the
// memory itself is freed.
void report_dealloc(PyObject* self) {
  auto* report = reinterpret_cast<IngestReportObject*>(self);
  Py_CLEAR(report->clipped);
  // This destructor call must match the placement-new in make_ingest_report, and it must run
  // before the memory is freed.
  report->fields.~IngestReport();
  plain_dealloc(self);
}

// PyDict_Copy returns a new dict each time, or nullptr with an exception set. Changing the
// returned dict therefore never alters what later reads of `clipped` see.
PyObject* report_clipped(PyObject* self, void*) {
  // A copy, so that the report stays read-only.
  return PyDict_Copy(reinterpret_cast<IngestReportObject*>(self)->clipped);
}

// The same cast rule as stats_of applies: only objects of the IngestReport class may be passed.
const murv::IngestReport& report_of(PyObject* self) { return reinterpret_cast<IngestReportObject*>(self)->fields; }

template <uint64_t murv::IngestReport::*Field>
PyObject* report_get(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(report_of(self).*Field);
}

PyObject* report_repr(PyObject* self) {
  const murv::IngestReport& r = report_of(self);
  // The repr shows four counters, but total_rows and the clipped dict are readable only as
  // attributes.
  return PyUnicode_FromFormat("IngestReport(processed=%llu, skipped=%llu, distributions_updated=%llu, elapsed_ms=%llu)",
                              static_cast<unsigned long long>(r.processed_rows),
                              static_cast<unsigned long long>(r.skipped_rows),
                              static_cast<unsigned long long>(r.distributions_updated),
                              static_cast<unsigned long long>(r.elapsed_ms));
}

PyGetSetDef report_getset[] = {
    {"total_rows", report_get<&murv::IngestReport::total_rows>, nullptr,
     "Rows read (every row of the input).", nullptr},
    {"processed_rows", report_get<&murv::IngestReport::processed_rows>, nullptr, "Rows counted.", nullptr},
    {"skipped_rows", report_get<&murv::IngestReport::skipped_rows>, nullptr, "Rows not counted.", nullptr},
    {"distributions_updated", report_get<&murv::IngestReport::distributions_updated>, nullptr,
     "Distributions changed, summed over batches.", nullptr},
    {"elapsed_ms", report_get<&murv::IngestReport::elapsed_ms>, nullptr,
     "Milliseconds spent counting and flushing (not reading); 0 for ingest_records.", nullptr},
    {"clipped", report_clipped, nullptr,
     "Per variable, values outside its stored range that were counted in an edge bin (a dict name -> count).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Like the stats class, there is no constructor slot, so make_ingest_report is the only way to get
// an instance.
PyType_Slot report_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(report_dealloc)},
    {Py_tp_getset, report_getset},
    {Py_tp_repr, reinterpret_cast<void*>(report_repr)},
    {Py_tp_doc, const_cast<char*>(
                    "What one MurvDB.ingest() or ingest_records() call counted (read-only).\n\n"
                    "    >>> report = db.ingest(\"orders.csv\")\n"
                    "    >>> report.processed_rows, report.skipped_rows\n"
                    "    (120000, 0)\n")},
    {0, nullptr},
};

PyType_Spec report_spec = {
    "murv_engine.IngestReport",
    sizeof(IngestReportObject),
    0,
    kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    report_slots,
};

}  // namespace

// Both classes are built from their static specs through new_frozen_type. Each call returns a
// fresh class object for the caller to keep in ModuleRefs.
PyTypeObject* new_database_stats_type() { return new_frozen_type(stats_spec); }
PyTypeObject* new_ingest_report_type() { return new_frozen_type(report_spec); }

// Allocates through the class's tp_alloc and copies the counters in. If allocation fails, the
// nullptr and the exception from tp_alloc pass straight back to the caller.
PyObject* make_database_stats(const ModuleRefs& refs, const murv::DatabaseStats& stats) {
  PyObject* object = refs.database_stats->tp_alloc(refs.database_stats, 0);
  if (object != nullptr) reinterpret_cast<DatabaseStatsObject*>(object)->stats = stats;
  return object;
}

// Builds the clipped dict first, so that a failure there returns nullptr before any instance
// exists and nothing half-built is left to deallocate. For example, clipped holding ("amount", 3)
// becomes {"amount": 3}. If a name appears twice, PyDict_SetItem keeps the later count.
PyObject* make_ingest_report(const ModuleRefs& refs, const murv::IngestReport& fields) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, count] : fields.clipped) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(count));
    // On any failure, the exception from the failing call stays set. The PyRef holders drop the
    // partial dict, key and value as they go out of scope.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  // This happens only after the dict is complete, so an instance never exists with a null
  // `clipped` unless tp_alloc itself fails.
  PyObject* object = refs.ingest_report->tp_alloc(refs.ingest_report, 0);
  if (object != nullptr) {
    auto* report = reinterpret_cast<IngestReportObject*>(object);
    // The engine record is constructed in place, because the instance memory holds no live
    // IngestReport until now. Its clipped list is passed empty, so the per-name counts are kept
    // once, in the dict.
    new (&report->fields) murv::IngestReport{fields.total_rows, fields.processed_rows, fields.skipped_rows,
                                             fields.distributions_updated, fields.elapsed_ms, {}};
    // Ownership of the dict moves into the instance, and report_dealloc releases it. If tp_alloc
    // failed, the PyRef destroys the dict here instead.
    report->clipped = dict.release();
  }
  return object;
}

}  // namespace murv::python
