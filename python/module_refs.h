// The type objects and exception types of the module.
//
// They are created once per process by the module's exec slot and kept in
// one static instance for the life of the process. The module keeps no
// per-module state, so this assumes a single interpreter: the exec slot
// refuses to run in any but the main one (see module.cpp). Importing again or
// reloading reuses the same objects.
#pragma once

#include <Python.h>

namespace murv::python {

struct ModuleRefs {
  PyTypeObject* murvdb = nullptr;
  PyTypeObject* query_result = nullptr;
  PyTypeObject* database_stats = nullptr;
  PyTypeObject* ingest_report = nullptr;
  // murv_engine.MurvError and its subclasses, one per engine error code
  // after InvalidArgument (which raises MurvError itself); see errors.h.
  PyObject* murv_error = nullptr;
  PyObject* error_by_code[8] = {};
  // Raised for broken invariants (a C++ fault); derives from BaseException
  // so that `except Exception` does not swallow it.
  PyObject* internal_fault = nullptr;
};

ModuleRefs& module_refs();

}  // namespace murv::python

namespace murv::python {

// Creates a heap type from `spec` and makes it immutable (no attribute of
// the class can be set or deleted). Returns a new reference or nullptr.
PyTypeObject* new_frozen_type(PyType_Spec& spec);

// Flags shared by every class of the module: immutable, not subclassable.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

}  // namespace murv::python
