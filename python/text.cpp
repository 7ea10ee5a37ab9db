/*
 * Converts text between the engine's UTF-8 bytes and Python str. Invalid bytes become U+FFFD on
 * the way in, and PythonErrorSet is thrown when a str has no UTF-8 form.
 */
#include "python/text.h"

#include "python/errors.h"

namespace murv::python {

PyObject* text_to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::string_view str_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw PythonErrorSet{};
  return std::string_view(data, static_cast<size_t>(size));
}

}  // namespace murv::python
