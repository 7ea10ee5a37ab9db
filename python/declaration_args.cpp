/*
 * Turns the Python schema keywords into a murv::SchemaDeclaration. arg_declaration handles
 * dimensions, variables, ignore and joints in that order. Dict entries are visited through
 * for_each_item, which passes each str key and value to dimension_form or variable_form, and those
 * check the entry's keys with check_keys before reading them. Messages are built with where(), so
 * each one names the function, the argument and the entry, and the first malformed value stops the
 * whole conversion by throwing.
 */
#include "python/declaration_args.h"

#include <string>

#include "python/args.h"
#include "python/errors.h"
#include "python/py_ref.h"
#include "python/text.h"

namespace murv::python {
namespace {

using murv::DeclaredDimension;
using murv::DeclaredVariable;

std::string utf8(PyObject* str) { return std::string(str_utf8(str)); }

[[noreturn]] void fail(PyObject* type, const std::string& message) { throw_python_error(type, message); }

// where("MurvDB.declare", "variables", "age") gives "MurvDB.declare() argument 'variables' entry
// 'age'".
std::string where(const char* function, const char* argument, const std::string& entry) {
  return std::string(function) + "() argument '" + argument + "' entry '" + entry + "'";
}

// Items of a dict as (key, value) pairs with str keys.
template <class F>
void for_each_item(const char* function, const char* argument, PyObject* dict, F&& f) {
  // Values are converted through a copy of the items, so Python code run by
  // a conversion cannot change the dict under the loop.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) throw PythonErrorSet{};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    // A non-str key stops the loop there; entries before it have already been passed to f.
    if (!PyUnicode_Check(key)) {
      fail(PyExc_TypeError, std::string(function) + "() argument '" + argument + "' must have str keys");
    }
    f(utf8(key), value);
  }
}

// Refuses keys other than `allowed` in a form dict.
void check_keys(const std::string& at, PyObject* dict, std::initializer_list<const char*> allowed) {
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    bool ok = false;
    // A non-str key never matches and is reported by its repr.
    for (const char* name : allowed) ok = ok || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0);
    if (!ok) {
      PyRef text = PyRef::steal(PyObject_Repr(key));
      if (!text) throw PythonErrorSet{};
      std::string names;
      for (const char* name : allowed) names += std::string(names.empty() ? "" : ", ") + "'" + name + "'";
      // For a variable form {"bin": 5} this reads "... has unknown key 'bin'; expected
      // 'categories', 'allow_unknown', 'bins', 'range'"; the repr of a str key carries its own
      // quotes.
      fail(PyExc_ValueError, at + " has unknown key " + utf8(text.get()) + "; expected " + names);
    }
  }
}

std::vector<std::string> str_list(const char* function, const char* argument, PyObject* value) {
  auto list = arg_optional_str_list(function, argument, value);
  // When arg_optional_str_list gives nothing, the result is an empty list, so an omitted `ignore`
  // or list of dimensions means none.
  return list ? std::move(*list) : std::vector<std::string>{};
}

double range_bound(const std::string& at, PyObject* item) {
  // bool is refused explicitly because it passes the number check as an int subclass and would
  // read as 0 or 1.
  if (PyBool_Check(item) || !PyNumber_Check(item) || PyUnicode_Check(item)) {
    fail(PyExc_TypeError, at + ": 'range' must hold two numbers");
  }
  double v = PyFloat_AsDouble(item);
  // -1.0 is also a valid bound, so only a pending error marks a failure. An int too large for a
  // double raises OverflowError here.
  if (v == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
  return v;
}

DeclaredVariable variable_form(const std::string& at, const std::string& name, PyObject* form) {
  DeclaredVariable v;
  v.name = name;
  // The short form sets only the kind; categories, bins and range keep their defaults.
  if (PyUnicode_Check(form)) {
    const std::string kind = utf8(form);
    if (kind == "categorical") {
      v.kind = DeclaredVariable::Kind::Categorical;
    } else if (kind == "continuous") {
      v.kind = DeclaredVariable::Kind::Continuous;
    } else {
      fail(PyExc_ValueError, at + " must be 'categorical', 'continuous' or a dict, not '" + kind + "'");
    }
    return v;
  }
  if (!PyDict_Check(form)) fail(PyExc_TypeError, at + " must be a str or a dict");
  check_keys(at, form, {"categories", "allow_unknown", "bins", "range"});
  PyObject* categories = PyDict_GetItemString(form, "categories");
  PyObject* allow_unknown = PyDict_GetItemString(form, "allow_unknown");
  PyObject* bins = PyDict_GetItemString(form, "bins");
  PyObject* range = PyDict_GetItemString(form, "range");
  // A key counts as given even when its value is None. So {"range": None} picks the continuous
  // form and then keeps the default range rule at the range step.
  const bool categorical = categories != nullptr || allow_unknown != nullptr;
  const bool continuous = bins != nullptr || range != nullptr;
  // Both groups or neither is refused: {"categories": [...], "bins": 10} and {} both raise
  // ValueError.
  if (categorical == continuous) {
    fail(PyExc_ValueError, at + " must give 'categories' (and 'allow_unknown') or 'bins' and 'range'");
  }
  if (categorical) {
    v.kind = DeclaredVariable::Kind::Categorical;
    if (categories != nullptr) {
      // None is not a sequence and is refused here, so the helper is always given a real sequence
      // before its result is dereferenced.
      if (PyUnicode_Check(categories) || !PySequence_Check(categories)) {
        fail(PyExc_TypeError, at + ": 'categories' must be a sequence of str");
      }
      auto list = arg_optional_str_list(at.c_str(), "categories", categories);
      v.categories = std::move(*list);
    }
    if (allow_unknown != nullptr) {
      if (!PyBool_Check(allow_unknown)) fail(PyExc_TypeError, at + ": 'allow_unknown' must be a bool");
      // Only True and False are accepted; 1 or 0 raise TypeError.
      v.allow_unknown = allow_unknown == Py_True;
    }
    return v;
  }
  v.kind = DeclaredVariable::Kind::Continuous;
  if (bins != nullptr) {
    // bool is excluded as in range_bound. An int beyond long long raises OverflowError at the next
    // step, and 0 or 1000001 raise ValueError.
    if (PyBool_Check(bins) || !PyLong_Check(bins)) fail(PyExc_TypeError, at + ": 'bins' must be an int");
    long long n = PyLong_AsLongLong(bins);
    if (n == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    if (n < 1 || n > 1'000'000) fail(PyExc_ValueError, at + ": 'bins' must be between 1 and 1000000");
    v.bins = static_cast<uint32_t>(n);
  }
  if (range != nullptr && range != Py_None) {
    if (PyUnicode_Check(range)) {
      if (utf8(range) != "quantile") fail(PyExc_ValueError, at + ": 'range' must be [min, max] or 'quantile'");
      v.range_rule = DeclaredVariable::RangeRule::Quantile;
    } else {
      // PySequence_Fast takes a list or tuple as is and builds a list from any other iterable; its
      // own error is replaced by the TypeError below.
      PyRef seq = PyRef::steal(PySequence_Fast(range, ""));
      if (!seq) {
        PyErr_Clear();
        fail(PyExc_TypeError, at + ": 'range' must be [min, max] or 'quantile'");
      }
      if (PySequence_Fast_GET_SIZE(seq.get()) != 2) fail(PyExc_ValueError, at + ": 'range' must be [min, max]");
      v.range_rule = DeclaredVariable::RangeRule::Fixed;
      v.range = {range_bound(at, PySequence_Fast_GET_ITEM(seq.get(), 0)),
                 range_bound(at, PySequence_Fast_GET_ITEM(seq.get(), 1))};
    }
  }
  return v;
}

DeclaredDimension dimension_form(const std::string& at, const std::string& name, PyObject* form) {
  DeclaredDimension d;
  d.name = name;
  // None keeps the name with every other field at its default, as the list form does.
  if (form == Py_None) return d;
  if (!PyDict_Check(form)) fail(PyExc_TypeError, at + " must be a dict or None");
  check_keys(at, form, {"granularity", "source_column"});
  if (PyObject* g = PyDict_GetItemString(form, "granularity")) {
    // Set even for None, so an explicit "granularity": None can be told apart from an absent key.
    d.granularity_given = true;
    if (g != Py_None) {
      if (!PyUnicode_Check(g)) fail(PyExc_TypeError, at + ": 'granularity' must be a str or None");
      d.granularity = utf8(g);
    }
  }
  if (PyObject* s = PyDict_GetItemString(form, "source_column")) {
    // None is refused too; only a str names a source column.
    if (!PyUnicode_Check(s)) fail(PyExc_TypeError, at + ": 'source_column' must be a str");
    d.source_column = utf8(s);
  }
  return d;
}

}  // namespace

murv::SchemaDeclaration arg_declaration(const char* function, PyObject* dimensions, PyObject* variables,
                                          PyObject* ignore, PyObject* joints) {
  murv::SchemaDeclaration out;
  if (dimensions != nullptr && dimensions != Py_None) {
    // The dict form carries per-dimension options. Any other value goes through str_list, where a
    // bare str is refused.
    if (PyDict_Check(dimensions)) {
      for_each_item(function, "dimensions", dimensions, [&](const std::string& name, PyObject* form) {
        out.dimensions.push_back(dimension_form(where(function, "dimensions", name), name, form));
      });
    } else {
      for (auto& name : str_list(function, "dimensions", dimensions)) {
        DeclaredDimension d;
        d.name = std::move(name);
        out.dimensions.push_back(std::move(d));
      }
    }
  }
  if (variables != nullptr && variables != Py_None) {
    if (!PyDict_Check(variables)) {
      fail(PyExc_TypeError, std::string(function) + "() argument 'variables' must be a dict or None");
    }
    for_each_item(function, "variables", variables, [&](const std::string& name, PyObject* form) {
      out.variables.push_back(variable_form(where(function, "variables", name), name, form));
    });
  }
  out.ignore = str_list(function, "ignore", ignore);
  if (joints != nullptr && joints != Py_None) {
    if (PyUnicode_Check(joints) || !PySequence_Check(joints)) {
      fail(PyExc_TypeError, std::string(function) + "() argument 'joints' must be a sequence of pairs of str");
    }
    // A list copy lets each item be read by index, whatever kind of sequence was given.
    PyRef seq = PyRef::steal(PySequence_List(joints));
    if (!seq) throw PythonErrorSet{};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
      auto pair = arg_optional_str_list(function, "joints", PyList_GET_ITEM(seq.get(), i));
      // Each item goes through the str-list conversion, so a list or tuple of exactly two str is a
      // pair. For example, [("a", "b"), ("c",)] fails at item 1.
      if (!pair || pair->size() != 2) {
        fail(PyExc_ValueError, std::string(function) + "() argument 'joints' item " + std::to_string(i) +
                                   " must be a pair of variable names");
      }
      out.joints.emplace_back((*pair)[0], (*pair)[1]);
    }
  }
  return out;
}

}  // namespace murv::python
