// QueryResult: one result table of text cells, with list, dict, CSV, JSON
// and printable forms.
#include <new>
#include <utility>

#include "engine/murv.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/py_list.h"
#include "python/py_ref.h"
#include "python/results.h"
#include "python/text.h"

namespace murv::python {

namespace {

// Holds the moved-in result table, which make_query_result placement-constructs and
// query_result_dealloc destroys; no method changes it in between.
struct QueryResultObject {
  PyObject_HEAD
  murv::QueryResult table;
};

// Casts without a type check; it is called only from this type's slots and methods, where self is
// always a QueryResultObject.
const murv::QueryResult& table_of(PyObject* self) { return reinterpret_cast<QueryResultObject*>(self)->table; }

void query_result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The explicit destructor call matches the placement new, since tp_free only releases memory.
  reinterpret_cast<QueryResultObject*>(self)->table.~QueryResult();
  type->tp_free(self);
  Py_DECREF(type);
}

// A new list of str.
PyObject* str_list(const std::vector<std::string>& texts) {
  // Each std::string becomes a str through text_to_str, and a failed conversion discards the
  // partly filled list.
  return list_of(texts, [](const std::string& text) { return text_to_str(text); });
}

PyObject* query_result_header(PyObject* self, void*) {
  return guarded([&] { return str_list(table_of(self).header); });
}

// str_list serves as the converter for each row, so the result is a list of lists; nothing is
// cached, and each access converts the whole table again.
PyObject* query_result_rows(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return list_of(table_of(self).rows, str_list);
  });
}

PyObject* query_result_to_csv(PyObject* self, PyObject*) {
  // The engine formats the table, and only the finished text is converted to str.
  return guarded([&] { return text_to_str(murv::to_csv(table_of(self))); });
}

PyObject* query_result_to_json(PyObject* self, PyObject*) {
  return guarded([&] { return text_to_str(murv::to_json(table_of(self))); });
}

// Calls murv_engine._typed.<function>(self): the typed forms are written in
// Python, beside the optional pandas and pyarrow they hand results to.
PyObject* call_typed(PyObject* self, const char* function) {
  // The module is looked up on every call, and any import or attribute failure returns nullptr
  // with that exception set.
  PyRef module = PyRef::steal(PyImport_ImportModule("murv_engine._typed"));
  if (!module) return nullptr;
  PyRef callable = PyRef::steal(PyObject_GetAttrString(module.get(), function));
  if (!callable) return nullptr;
  return PyObject_CallOneArg(callable.get(), self);
}

PyObject* query_result_to_pandas(PyObject* self, PyObject*) {
  return guarded([&] { return call_typed(self, "to_pandas"); });
}

PyObject* query_result_to_arrow(PyObject* self, PyObject*) {
  return guarded([&] { return call_typed(self, "to_arrow"); });
}

constexpr const char* kToDictsNames[] = {"typed"};

// One dict per row keyed by the header names; cells beyond the header are
// dropped and a later equal name overwrites an earlier one. With typed=True
// the cells of numeric columns become int, float or None.
PyObject* query_result_to_dicts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[1];
    match_args({"QueryResult.to_dicts", kToDictsNames, 0}, args, nargs, kwnames, values);
    // typed is read by truthiness: typed=1 takes the typed path, while an omitted value, None,
    // False or 0 keeps plain str values.
    if (values[0] != nullptr) {
      const int typed = PyObject_IsTrue(values[0]);
      if (typed < 0) return nullptr;
      if (typed) return call_typed(self, "typed_dicts");
    }
    const murv::QueryResult& table = table_of(self);
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& row : table.rows) {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      // The loop stops at the shorter of row and header. For example, header ['a','b','a'] with
      // row ['1','2','3','4'] gives {'a': '3', 'b': '2'}, and a row ['1'] gives {'a': '1'}.
      for (size_t i = 0; i < row.size() && i < table.header.size(); ++i) {
        PyRef key = PyRef::steal(text_to_str(table.header[i]));
        if (!key) return nullptr;
        PyRef value = PyRef::steal(text_to_str(row[i]));
        if (!value) return nullptr;
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
      }
      // PyList_Append takes its own reference, so PyRef releases this dict at the end of each
      // iteration without freeing it.
      if (PyList_Append(list.get(), dict.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* query_result_repr(PyObject* self) {
  // repr() and print() both show the engine's aligned text rendering, because no separate str slot
  // is set.
  return guarded([&] { return text_to_str(murv::render_text(table_of(self))); });
}

// Counts data rows only, so a table with a header and no rows has length 0.
Py_ssize_t query_result_len(PyObject* self) { return static_cast<Py_ssize_t>(table_of(self).rows.size()); }

// No setters are given, so assigning to header or rows raises AttributeError.
PyGetSetDef query_result_getset[] = {
    {"header", query_result_header, nullptr, "The column names (a list of str).", nullptr},
    {"rows", query_result_rows, nullptr,
     "The rows: a fresh list of lists of str (cells are already formatted) on every access.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// to_dicts uses the fastcall keyword convention for its typed argument, and every other method
// takes no arguments.
PyMethodDef query_result_methods[] = {
    {"to_csv", query_result_to_csv, METH_NOARGS,
     "to_csv($self, /)\n--\n\n"
     "The table as CSV text: the header line, then one line per row.\n\n"
     "Returns: a str.\n\n"
     "Example:\n"
     "    >>> open(\"compare.csv\", \"w\").write(db.query(\"SHOW amount\").to_csv())\n"},
    {"to_json", query_result_to_json, METH_NOARGS,
     "to_json($self, /)\n--\n\n"
     "The table as JSON text: a list with one object per row, keyed by the\n"
     "header, every value a str.\n\n"
     "Returns: a str.\n\n"
     "Example:\n"
     "    >>> json.loads(db.query(\"STATS\").to_json())[0]\n"},
    {"to_dicts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(query_result_to_dicts)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_dicts($self, typed=False)\n--\n\n"
     "One dict per row, keyed by the header (a repeated column name keeps\n"
     "the later cell). With typed=True, numeric columns hold int or float\n"
     "values (None for N/A) as to_pandas() types them; otherwise every\n"
     "value is a str.\n\n"
     "Returns: a list of dicts.\n\n"
     "Example:\n"
     "    >>> db.query(\"STATS\").to_dicts()[0]\n"},
    {"to_pandas", query_result_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "The table as a pandas.DataFrame with typed columns: a column whose cells\n"
     "all read as numbers (N/A and empty cells missing) is float64, or Int64\n"
     "for whole numbers; other columns are str. Needs pandas:\n"
     "pip install murv_engine[arrow]."},
    {"to_arrow", query_result_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "The table as a pyarrow.Table with typed columns (float64, int64, or\n"
     "string; N/A and empty cells of numeric columns are null). Needs\n"
     "pyarrow: pip install murv_engine[arrow]."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_sq_length supplies len(), and truth testing falls back to it, so a table with no rows is
// falsy; no item slot is set, so rows are reached through the rows property.
PyType_Slot query_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(query_result_dealloc)},
    {Py_tp_getset, query_result_getset},
    {Py_tp_methods, query_result_methods},
    {Py_tp_repr, reinterpret_cast<void*>(query_result_repr)},
    {Py_sq_length, reinterpret_cast<void*>(query_result_len)},
    {Py_tp_doc, const_cast<char*>(
                    "The table a statement returns (read-only): header, rows, len() rows,\n"
                    "and print() shows it aligned.\n\n"
                    "    >>> result = db.query(\"SHOW amount AT region:EU\")\n"
                    "    >>> result.header[0], len(result)\n"
                    "    >>> print(result)\n")},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes QueryResult() raise TypeError, which leaves make_query_result as
// the only way to create an instance.
PyType_Spec query_result_spec = {
    "murv_engine.QueryResult",
    sizeof(QueryResultObject),
    0,
    kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    query_result_slots,
};

}  // namespace

// Returns a new frozen heap type, or nullptr with an exception set.
PyTypeObject* new_query_result_type() { return new_frozen_type(query_result_spec); }

PyObject* make_query_result(const ModuleRefs& refs, murv::QueryResult table) {
  // refs.query_result must already be set by the module's exec slot before any result is made.
  PyObject* object = refs.query_result->tp_alloc(refs.query_result, 0);
  if (object == nullptr) return nullptr;
  // Moving the table in avoids copying every cell; if tp_alloc fails, the table is destroyed along
  // with the parameter.
  new (&reinterpret_cast<QueryResultObject*>(object)->table) murv::QueryResult(std::move(table));
  return object;
}

}  // namespace murv::python
