/*
 * Parses arguments in the fastcall convention: match_args places positional and keyword values
 * into one slot per declared parameter name, and the arg_* helpers check a slot's value and
 * convert it. Each failure sets a Python exception with a message in the interpreter's style and
 * throws PythonErrorSet, so callers must let that exception travel back to the point that returns
 * to Python. Slots hold borrowed references from args; only temporary PyRefs own anything here.
 */
#include "python/args.h"

#include <cstring>

#include "python/errors.h"
#include "python/py_ref.h"
#include "python/text.h"

namespace murv::python {

namespace {

// The type's name without its module, as the interpreter's own messages show it.
const char* short_type_name(PyObject* value) {
  // tp_name may be dotted, e.g. "collections.OrderedDict", and the part after the last dot gives
  // "OrderedDict".
  const char* name = Py_TYPE(value)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

// Never returns: it sets TypeError and throws.
[[noreturn]] void fail_type(const char* function, const char* name, const char* expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, name, expected,
               short_type_name(value));
  throw PythonErrorSet{};
}

std::string utf8_of(PyObject* str) { return std::string(str_utf8(str)); }

}  // namespace

void match_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const size_t count = params.names.size();
  // Every slot is cleared first, so nullptr marks a parameter that was not given.
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;
  // Example: two names and three positional values give "takes at most 2 arguments (3 given)".
  if (static_cast<size_t>(nargs) > count) {
    if (count == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", params.function, nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", params.function, count,
                   count == 1 ? "" : "s", nargs);
    }
    throw PythonErrorSet{};
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  // kwnames is null when there are no keywords; keyword values follow the positional ones in args,
  // hence args[nargs + k].
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t slot = count;
    // A linear ASCII comparison against each declared name in turn.
    for (size_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.function, key);
      throw PythonErrorSet{};
    }
    // The slot is already filled by a positional value or an earlier keyword.
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                   params.names[slot]);
      throw PythonErrorSet{};
    }
    out[slot] = args[nargs + k];
  }
  // Only the first `required` names are mandatory; the reported position is 1-based.
  for (size_t i = 0; i < params.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", params.function,
                   params.names[i], i + 1);
      throw PythonErrorSet{};
    }
  }
}

std::string arg_str(const char* function, const char* name, PyObject* value) {
  if (!PyUnicode_Check(value)) fail_type(function, name, "str", value);
  return utf8_of(value);
}

std::optional<std::string> arg_optional_str(const char* function, const char* name, PyObject* value) {
  // A missing slot (nullptr) and None both mean the argument is absent.
  if (value == nullptr || value == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value)) fail_type(function, name, "str or None", value);
  return utf8_of(value);
}

std::filesystem::path arg_path(const char* function, const char* name, PyObject* value) {
  if (!PyUnicode_Check(value)) fail_type(function, name, "str", value);
  // The path is encoded with the filesystem's default encoding, and PyRef owns the new bytes
  // object.
  PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(value));
  if (!bytes) throw PythonErrorSet{};
  const char* data = PyBytes_AS_STRING(bytes.get());
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
  // An embedded NUL is rejected because c_str() would cut the path there.
  if (std::memchr(data, '\0', size) != nullptr) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' contains a null character", function, name);
    throw PythonErrorSet{};
  }
  return std::filesystem::path(std::string(data, size));
}

std::optional<uint64_t> arg_optional_u64(const char* function, const char* name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  // Accepts int, bool, and any object with __index__.
  if (!PyIndex_Check(value)) fail_type(function, name, "int or None", value);
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) throw PythonErrorSet{};
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // -1 is also a valid result, so PyErr_Occurred tells the error sentinel apart; negative values
  // and values above 2^64-1 fail here.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
  return static_cast<uint64_t>(number);
}

PyObject* arg_list(const char* function, const char* name, PyObject* value) {
  // Returns the same borrowed reference unchanged.
  if (!PyList_Check(value)) fail_type(function, name, "list", value);
  return value;
}

std::optional<std::vector<std::string>> arg_optional_str_list(const char* function, const char* name,
                                                              PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  // A str is rejected even though it is a sequence, so "ab" is not taken as ["a", "b"].
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    fail_type(function, name, "a sequence of str or None", value);
  }
  const Py_ssize_t size = PySequence_Size(value);
  // A negative size means an exception is already set.
  if (size < 0) throw PythonErrorSet{};
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, which PyRef releases at the end of each
    // iteration.
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) throw PythonErrorSet{};
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' item %zd must be str, not %s", function, name, i,
                   short_type_name(item.get()));
      throw PythonErrorSet{};
    }
    items.push_back(utf8_of(item.get()));
  }
  return items;
}

}  // namespace murv::python
