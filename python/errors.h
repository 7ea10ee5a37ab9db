// Turning C++ failures into Python exceptions. No C++ exception may cross
// into the interpreter: every entry point runs its body through `guarded`.
#pragma once

#include <Python.h>

#include <string_view>

namespace murv::python {

// Thrown by helpers that have already set a Python exception; the entry
// point only returns nullptr for it.
struct PythonErrorSet {};

// murv_engine.MurvError (derived from Exception, no docstring) and the
// internal-fault type (derived from BaseException). Each is created on first
// use, once per process; both return a borrowed reference or nullptr with an
// exception set.
PyObject* murv_error_type();
PyObject* internal_fault_type();

// Each sets the Python exception and returns nullptr.
PyObject* raise_murv_error(std::string_view message);
PyObject* raise_internal_fault(std::string_view message);

// Sets the Python exception matching the C++ exception being handled; call
// only inside a catch block. EngineError and core::MurvError become
// MurvError with their printed text, std::bad_alloc becomes MemoryError,
// PythonErrorSet keeps the exception already set, anything else becomes an
// internal fault. Returns nullptr.
PyObject* raise_current_exception() noexcept;

// Runs `body` (returning a new reference or nullptr with an exception set)
// and converts any C++ exception that escapes it.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace murv::python
