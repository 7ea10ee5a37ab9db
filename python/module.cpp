// The murv_engine extension module: multi-phase initialisation whose exec
// slot adds the classes and the exception classes.
#include <Python.h>

#include "python/errors.h"
#include "python/merge_methods.h"
#include "python/module_refs.h"
#include "python/murvdb.h"
#include "python/results.h"

namespace murv::python {

namespace {

// Creates the class on the first exec (a reload or a second import reuses
// it) and adds it to the module.
int add_class(PyObject* module, const char* name, PyTypeObject*& slot, PyTypeObject* (*make)()) {
  if (slot == nullptr) slot = make();
  if (slot == nullptr) return -1;
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(slot));
}

int murv_exec(PyObject* module) {
  // The classes live in process-wide statics, so they must not be shared
  // with another interpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "murv_engine can be imported by the main interpreter only");
    return -1;
  }
  ModuleRefs& refs = module_refs();
  if (add_class(module, "MurvDB", refs.murvdb, new_murvdb_type) < 0) return -1;
  if (add_class(module, "QueryResult", refs.query_result, new_query_result_type) < 0) return -1;
  if (add_class(module, "DatabaseStats", refs.database_stats, new_database_stats_type) < 0) return -1;
  if (add_class(module, "IngestReport", refs.ingest_report, new_ingest_report_type) < 0) return -1;
  return add_error_types(module);
}

PyModuleDef_Slot murv_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(murv_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyMethodDef murv_functions[] = {
    {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(murv_count)),
     METH_FASTCALL | METH_KEYWORDS,
     "count(source, schema, max_categories=None, date_columns=None, date_granularity=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef murv_module = {
    PyModuleDef_HEAD_INIT, "murv_engine._core",
    "The native part of murv_engine: the MurvDB handle, its result classes and\n"
    "the exception classes. Import them from murv_engine.", 0, murv_functions, murv_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace murv::python

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&murv::python::murv_module); }
