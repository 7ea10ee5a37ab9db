// Python lists made from C++ sequences.
#pragma once

#include <Python.h>

#include <utility>

#include "python/py_ref.h"

namespace murv::python {

// A new list holding convert(v) (a new reference, or nullptr with an
// exception set) for each v of `values`, in order; nullptr with the
// exception set when any conversion fails.
template <class Values, class Convert>
PyObject* list_of(const Values& values, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& value : values) {
    PyObject* item = convert(value);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

}  // namespace murv::python
