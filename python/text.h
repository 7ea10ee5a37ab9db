// Engine text to Python str.
#pragma once

#include <Python.h>

#include <string_view>

namespace murv::python {

// Decodes UTF-8; a byte sequence that is not valid UTF-8 becomes U+FFFD, so
// engine text (messages holding file names, cells) always converts. Returns
// a new reference, or nullptr with an exception set.
PyObject* text_to_str(std::string_view text);

}  // namespace murv::python
