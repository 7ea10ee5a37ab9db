// Argument matching and conversion for the fast-call methods. Every failure
// sets a TypeError (or the conversion's own error) that names the function
// and the argument, then throws PythonErrorSet.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace murv::python {

// A parameter list: every parameter may be given by position or by keyword;
// the first `required` ones must be given.
struct Params {
  const char* function;  // as shown in messages, e.g. "MurvDB.open"
  std::span<const char* const> names;
  size_t required;
};

// Matches fast-call arguments to `params`. out[i] receives a borrowed
// reference to the value of parameter i, or nullptr when it was omitted;
// `out` has room for params.names.size() entries.
void match_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// Conversions of one matched argument; `function` and `name` appear in the
// messages ("MurvDB.open() argument 'path' must be str, not PosixPath").
std::string arg_str(const char* function, const char* name, PyObject* value);
// None or omitted (nullptr) gives nothing.
std::optional<std::string> arg_optional_str(const char* function, const char* name, PyObject* value);
// A str, encoded with the file-system encoding; a path holding a null
// character is refused with ValueError (the OS would cut it there).
std::filesystem::path arg_path(const char* function, const char* name, PyObject* value);
// An int (or an object with __index__) that fits an unsigned 64-bit number;
// a negative or too large value raises OverflowError.
std::optional<uint64_t> arg_optional_u64(const char* function, const char* name, PyObject* value);
// A list or list subclass; returns `value` (borrowed).
PyObject* arg_list(const char* function, const char* name, PyObject* value);
// A sequence (list, tuple, ...) of str; a single str is refused.
std::optional<std::vector<std::string>> arg_optional_str_list(const char* function, const char* name,
                                                              PyObject* value);

}  // namespace murv::python
