#include "python/errors.h"

#include <exception>
#include <new>

#include "engine/core/error.h"
#include "python/module_refs.h"
#include "python/py_ref.h"
#include "python/text.h"

namespace murv::python {

namespace {

PyObject* raise_with_text(PyObject* type, std::string_view message) {
  if (type == nullptr) return nullptr;  // creating the type failed; its error is set
  PyRef text = PyRef::steal(text_to_str(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace

PyObject* murv_error_type() {
  ModuleRefs& refs = module_refs();
  if (refs.murv_error == nullptr) {
    refs.murv_error = PyErr_NewException("murv_engine.MurvError", PyExc_Exception, nullptr);
  }
  return refs.murv_error;
}

PyObject* internal_fault_type() {
  ModuleRefs& refs = module_refs();
  if (refs.internal_fault == nullptr) {
    refs.internal_fault = PyErr_NewException("murv_engine.InternalFault", PyExc_BaseException, nullptr);
  }
  return refs.internal_fault;
}

PyObject* raise_murv_error(std::string_view message) { return raise_with_text(murv_error_type(), message); }

PyObject* raise_internal_fault(std::string_view message) {
  return raise_with_text(internal_fault_type(), message);
}

PyObject* raise_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) raise_internal_fault("a failure was reported without a Python exception");
  } catch (const EngineError& e) {
    raise_murv_error(e.full());
  } catch (const core::MurvError& e) {
    raise_murv_error(e.printed());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  return nullptr;
}

}  // namespace murv::python
