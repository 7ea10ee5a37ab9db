// Turning C++ failures into Python exceptions. No C++ exception may cross
// into the interpreter: every entry point runs its body through `guarded`.
//
// The exception classes: MurvError (an Exception) is the base of everything
// the engine reports, with one subclass per engine ErrorCode so callers can
// catch what they can handle (MurvIOError is also an OSError). An invalid
// argument stays a plain MurvError. A C++ fault that is none of these (a
// broken invariant) raises the internal fault, derived from BaseException so
// that `except Exception` does not swallow it.
#pragma once

#include <Python.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/murv.h"

namespace murv::python {

// Thrown by helpers that have already set a Python exception; the entry
// point only returns nullptr for it.
struct PythonErrorSet {};

// Sets a Python exception of `type` with `message` and throws PythonErrorSet.
[[noreturn]] void throw_python_error(PyObject* type, const std::string& message);

// Creates every exception class once per process (later calls reuse them)
// and adds the public ones to `module`. Returns -1 with an exception set.
int add_error_types(PyObject* module);

// The class raised for an engine error code (MurvError for codes without a
// subclass). Borrowed; valid after add_error_types succeeded.
PyObject* error_type_for(ErrorCode code);

// Each sets the Python exception and returns nullptr.
PyObject* raise_murv_error(std::string_view message);
PyObject* raise_error(ErrorCode code, std::string_view message);
PyObject* raise_internal_fault(std::string_view message);

// What an entry point knows about the failure it converts: the file or
// directory it was given, reported as an I/O error's `filename` when the
// message names it.
struct ErrorSubject {
  const std::filesystem::path* path = nullptr;
};

// Sets the Python exception matching the C++ exception being handled; call
// only inside a catch block. EngineError and core::MurvError become the
// class of their code with their printed text (an I/O error also gets
// errno and, where known, filename), std::out_of_range (an index taken from
// damaged data) becomes CorruptDatabaseError, std::bad_alloc MemoryError,
// PythonErrorSet keeps the exception already set, anything else becomes the
// internal fault. Returns nullptr.
PyObject* raise_current_exception(ErrorSubject subject = {}) noexcept;

// Runs `body` (returning a new reference or nullptr with an exception set)
// and converts any C++ exception that escapes it.
template <class Body>
PyObject* guarded(Body&& body, ErrorSubject subject = {}) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_exception(subject);
  }
}

// After a failed conversion protocol (__index__, __float__): nothing when
// no error is set; clears the error when it only says the value does not convert (TypeError,
// ValueError, OverflowError) and returns; anything else (KeyboardInterrupt,
// MemoryError, ...) stays set and PythonErrorSet is thrown.
void clear_conversion_error();

}  // namespace murv::python
