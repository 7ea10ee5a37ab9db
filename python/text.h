// Text between the engine (UTF-8 bytes) and Python (str).
#pragma once

#include <Python.h>

#include <string_view>

namespace murv::python {

// Decodes UTF-8; a byte sequence that is not valid UTF-8 becomes U+FFFD, so
// engine text (messages holding file names, cells) always converts. Returns
// a new reference, or nullptr with an exception set.
PyObject* text_to_str(std::string_view text);

// The UTF-8 bytes of a str, valid while `str` lives; throws PythonErrorSet
// (errors.h) when it cannot be encoded (a lone surrogate).
std::string_view str_utf8(PyObject* str);

}  // namespace murv::python
