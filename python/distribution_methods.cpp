/*
 * Implements three fast-call MurvDB methods: distribution, slices and report. Each runs its body
 * inside guarded, matches the arguments against a name table with match_args, converts them, and
 * only then reaches the database through with_open_state. distribution and slices read the
 * engine's stored distributions and build plain dicts and lists with the helpers here. report
 * passes the raw arguments to a pure-Python writer. The builders return nullptr with a Python
 * error set, and set_item turns such a nullptr into a thrown PythonErrorSet.
 */
#include "python/distribution_methods.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/dimension_key.h"
#include "engine/core/distribution.h"
#include "engine/core/error.h"
#include "engine/query/planner.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/murvdb.h"
#include "python/py_ref.h"
#include "python/text.h"

namespace murv::python {

// The first line and the "--" separator form CPython's text signature, so inspect.signature and
// help() show the parameters; the rest is the docstring body.
const char kDistributionDoc[] =
    "distribution($self, variable, slice=None)\n--\n\n"
    "The distribution of `variable` in a slice, as the statements see it: the\n"
    "stored distribution whose key is exactly the slice, else the sum of every\n"
    "stored distribution whose key holds all of the slice's pairs.\n\n"
    "`slice` is a dict {dimension: value}, the statement form \"dim:v/dim:v\",\n"
    "or None (or {} or \"\") for all rows. Returns a dict:\n\n"
    "- histograms: {\"kind\": \"histogram\", \"edges\": [bins + 1 floats],\n"
    "  \"counts\": [...], \"unknown\": 0, \"total\": n}; bins are equal-width\n"
    "  over [edges[0], edges[-1]];\n"
    "- categorical: {\"kind\": \"categorical\", \"categories\": [...],\n"
    "  \"counts\": [...], \"unknown\": u, \"total\": n}, where total counts the\n"
    "  values outside the category list (unknown) as well.\n\n"
    "Raises MurvError when no stored distribution matches, TypeError or\n"
    "ValueError for a malformed slice.";

const char kSlicesDoc[] =
    "slices($self, variable=None)\n--\n\n"
    "The dimension keys of the stored distributions (of `variable`, or of\n"
    "every variable), each as a dict {dimension: value}, without repeats,\n"
    "sorted by their (dimension, value) pairs. The empty dict is the key of\n"
    "rows counted without dimensions. Raises MurvError for a variable that is\n"
    "not in the schema.";

const char kReportDoc[] =
    "report($self, a, b, path, variables=None)\n--\n\n"
    "Writes a drift review of slice `a` against slice `b` to `path` as one\n"
    "self-contained HTML file (inline CSS and SVG charts; no script, font or\n"
    "image is fetched, so it opens without network) and returns `path`.\n\n"
    "`a` and `b` are slices in statement form (\"time:2024-05\",\n"
    "\"region:EU/channel:web\") or dicts {dimension: value}. `variables` is a\n"
    "list of variable names (default: every variable of the schema that has\n"
    "counts on both sides).\n\n"
    "The file holds a summary table sorted by drift (JSD, p-value, PSI,\n"
    "samples per side), then per variable the two distributions drawn side by\n"
    "side and the bins or categories whose share moved most.";

namespace {

// This order is the order of positional arguments and of the values[] slots. The required count
// passed to match_args covers the leading names: "variable" for distribution, none for slices, and
// "a", "b", "path" for report.
constexpr const char* kDistributionNames[] = {"variable", "slice"};
constexpr const char* kSlicesNames[] = {"variable"};
constexpr const char* kReportNames[] = {"a", "b", "path", "variables"};

std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  // AndSize keeps embedded null characters in the copy. A str that cannot be encoded to UTF-8
  // raises and throws.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw PythonErrorSet{};
  return std::string(data, static_cast<size_t>(size));
}

[[noreturn]] void fail(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PythonErrorSet{};
}

// A slice given as a dict of str to str, as "dim:v/dim:v" text (split at
// every "/", each segment at its first ":", a later name replacing an
// earlier one, as in statements), or None for all rows.
std::map<std::string, std::string> slice_of(const char* function, PyObject* value) {
  std::map<std::string, std::string> dims;
  // None and an omitted argument both give the empty slice, which the docstring calls all rows.
  if (value == nullptr || value == Py_None) return dims;
  const std::string where = std::string(function) + "() argument 'slice'";
  if (PyDict_Check(value)) {
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &item)) {
      // Both keys and values must be str, so a number value such as {"year": 5} is refused instead
      // of being turned into text.
      if (!PyUnicode_Check(key) || !PyUnicode_Check(item)) {
        fail(PyExc_TypeError, where + " must map str to str");
      }
      dims[utf8(key)] = utf8(item);
    }
    return dims;
  }
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be dict, str or None, not %s", where.c_str(), Py_TYPE(value)->tp_name);
    throw PythonErrorSet{};
  }
  const std::string text = utf8(value);
  // An empty string also means all rows.
  if (text.empty()) return dims;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('/', start);
    const std::string_view segment =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = segment.find(':');
    // A segment without ":" or starting with one is refused, so "region", ":EU" and the empty
    // segment after a trailing "/" raise ValueError. "region:" is accepted with an empty value.
    if (colon == std::string_view::npos || colon == 0) {
      fail(PyExc_ValueError, where + ": '" + std::string(segment) + "' is not dimension:value");
    }
    // Splitting at the first colon keeps later colons in the value: "a:x:y" gives a = "x:y". With
    // "region:EU/region:US", region ends as "US".
    dims[std::string(segment.substr(0, colon))] = std::string(segment.substr(colon + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dims;
}

PyObject* u64_list(const std::vector<uint64_t>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  // On failure the partly filled list is released by PyRef and nullptr is returned with the error
  // set; PyList_SET_ITEM steals each new int.
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Sets dict[key] = value and drops the reference to value.
void set_item(PyObject* dict, const char* key, PyObject* value) {
  // value may be nullptr from a failed constructor, so callers pass constructor calls straight in
  // and the null check happens here.
  PyRef owned = PyRef::steal(value);
  if (!owned || PyDict_SetItemString(dict, key, owned.get()) < 0) throw PythonErrorSet{};
}

// Equal-width bin edges over [min, max]; the last edge is max itself, so
// rounding never moves the end of the range.
PyObject* edges_of(const core::DistributionRepr::Histogram& h) {
  const size_t bins = h.bin_counts.size();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(bins + 1)));
  if (!list) return nullptr;
  const double width = h.max - h.min;
  for (size_t i = 0; i <= bins; ++i) {
    // For min 0, max 10 and 4 bins the edges are 0, 2.5, 5, 7.5, 10. With no bins the loop runs
    // once and the list holds only max, with no division.
    double edge = i == bins ? h.max : h.min + width * static_cast<double>(i) / static_cast<double>(bins);
    // Near the largest doubles width * i overflows; one bin's width does not.
    if (!std::isfinite(edge)) edge = h.min + width / static_cast<double>(bins) * static_cast<double>(i);
    PyObject* item = PyFloat_FromDouble(edge);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* distribution_dict(const core::DistributionRepr& repr) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (const auto* h = repr.histogram()) {
    set_item(dict.get(), "kind", PyUnicode_FromString("histogram"));
    set_item(dict.get(), "edges", edges_of(*h));
    set_item(dict.get(), "counts", u64_list(h->bin_counts));
    // A histogram has no unknown bucket; the key is still written as 0 so both kinds of dict have
    // the same keys.
    set_item(dict.get(), "unknown", PyLong_FromLong(0));
    set_item(dict.get(), "total", PyLong_FromUnsignedLongLong(h->total_count));
  } else {
    // Any repr that is not a histogram is read as categorical.
    const auto& c = *repr.categorical();
    PyRef names = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(c.categories.size())));
    if (!names) return nullptr;
    for (size_t i = 0; i < c.categories.size(); ++i) {
      PyObject* name = text_to_str(c.categories[i]);
      if (name == nullptr) return nullptr;
      PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    }
    set_item(dict.get(), "kind", PyUnicode_FromString("categorical"));
    // release() passes the list's reference to set_item, which takes it over.
    set_item(dict.get(), "categories", names.release());
    set_item(dict.get(), "counts", u64_list(c.counts));
    set_item(dict.get(), "unknown", PyLong_FromUnsignedLongLong(c.unknown_count));
    set_item(dict.get(), "total", PyLong_FromUnsignedLongLong(c.total_count));
  }
  return dict.release();
}

PyObject* key_dict(const core::DimensionKey& key) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : key) {
    PyRef k = PyRef::steal(text_to_str(name));
    PyRef v = PyRef::steal(text_to_str(value));
    // On any failure PyRef releases the dict and whatever key and value were already made.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* murvdb_distribution_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr const char* fn = "MurvDB.distribution";
    PyObject* values[2];
    match_args({fn, kDistributionNames, 1}, args, nargs, kwnames, values);
    // Both arguments are converted before with_open_state is entered, so a malformed variable or
    // slice raises without the database being reached.
    const std::string variable = arg_str(fn, "variable", values[0]);
    const std::map<std::string, std::string> dims = slice_of(fn, values[1]);
    return with_open_state(self, [&](OpenState& state) -> PyObject* {
      query::ResolvedDistribution resolved =
          query::resolve_distribution(*state.db, variable, dims);
      return distribution_dict(resolved.dist.repr);
    });
  });
}

PyObject* murvdb_slices_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr const char* fn = "MurvDB.slices";
    PyObject* values[1];
    match_args({fn, kSlicesNames, 0}, args, nargs, kwnames, values);
    const std::optional<std::string> variable = arg_optional_str(fn, "variable", values[0]);
    return with_open_state(self, [&](OpenState& state) -> PyObject* {
      const storage::Database& db = *state.db;
      // The check runs before the scan. A schema variable with no stored distributions therefore
      // gives [], while a name outside the schema raises.
      if (variable && db.schema().find_variable(*variable) == nullptr) {
        throw EngineError(ErrorCode::NotFound, "unknown variable '" + *variable + "'");
      }
      // The std::set drops repeated keys, which arise when distributions of different variables
      // share a key, and orders them by DimensionKey's comparison.
      std::set<core::DimensionKey> keys;
      // Every stored distribution is visited by position; the filter keeps only those of the
      // requested variable, or all when it is None.
      for (size_t pos = 0; pos < db.distribution_count(); ++pos) {
        const core::DistributionObject& d = db.distribution_at(pos);
        if (!variable || d.variable == *variable) keys.insert(d.dimension_key);
      }
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const core::DimensionKey& key : keys) {
        PyRef item = PyRef::steal(key_dict(key));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
      }
      return list.release();
    });
  });
}

PyObject* murvdb_report_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[4];
    match_args({"MurvDB.report", kReportNames, 3}, args, nargs, kwnames, values);
    return with_open_state(self, [&](OpenState&) -> PyObject* {
      // The report is pure Python; it reads the handle through its public
      // methods, which take their own (shared) borrows.
      PyRef module = PyRef::steal(PyImport_ImportModule("murv_engine.report"));
      if (!module) return nullptr;
      PyRef write = PyRef::steal(PyObject_GetAttrString(module.get(), "write_report"));
      if (!write) return nullptr;
      // a, b and path are passed unconverted, exactly as the caller gave them; the handle itself
      // is write_report's first argument.
      PyRef call_args = PyRef::steal(PyTuple_Pack(4, self, values[0], values[1], values[2]));
      if (!call_args) return nullptr;
      PyRef kwargs = PyRef::steal(PyDict_New());
      if (!kwargs) return nullptr;
      // An omitted `variables` is passed as None.
      if (PyDict_SetItemString(kwargs.get(), "variables", values[3] ? values[3] : Py_None) < 0) return nullptr;
      // Returns write_report's own result as a new reference, or nullptr with its exception set.
      return PyObject_Call(write.get(), call_args.get(), kwargs.get());
    });
  });
}

}  // namespace murv::python
