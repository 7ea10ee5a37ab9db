#include "python/ingest_methods.h"

#include <datetime.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "python/args.h"
#include "python/arrow_ingest.h"
#include "python/declaration_args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/py_ref.h"
#include "python/results.h"
#include "python/text.h"

namespace murv::python {

namespace {

// The ISO text of a date or time value: datetime.datetime and datetime.date
// (pandas Timestamp among them) through isoformat(), numpy datetime64
// through str(); nothing for other values. "NaT" (not a time) is missing:
// an empty text.
std::optional<PyRef> date_text(PyObject* value) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw PythonErrorSet{};
  }
  PyRef text;
  if (PyDate_Check(value)) {  // datetime.datetime is a subclass of datetime.date
    text = PyRef::steal(PyObject_CallMethod(value, "isoformat", nullptr));
  } else if (std::strcmp(Py_TYPE(value)->tp_name, "numpy.datetime64") == 0) {
    text = PyRef::steal(PyObject_Str(value));
  } else {
    return std::nullopt;
  }
  if (!text) throw PythonErrorSet{};
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "isoformat() of %.200s returned %.200s, not str", Py_TYPE(value)->tp_name,
                 Py_TYPE(text.get())->tp_name);
    throw PythonErrorSet{};
  }
  if (PyUnicode_CompareWithASCIIString(text.get(), "NaT") == 0) return PyRef::steal(PyUnicode_FromString(""));
  return text;
}

// Adds one Python value as a cell, by the first rule that applies: None,
// bool, a date or time (its ISO text, see date_text), an integer through the
// index protocol (fitting 64 bits), a number through the float protocol
// (NaN becomes null; infinities stay, to land in the edge bins), str, and
// otherwise the text of str(value).
void add_value(murv::RecordsBuilder& rows, std::string_view column, PyObject* value) {
  using murv::Cell;
  if (value == Py_None) return rows.add(column, Cell::null());
  if (PyBool_Check(value)) return rows.add(column, Cell::boolean(value == Py_True));
  if (auto text = date_text(value)) {
    std::string_view t = str_utf8(text->get());
    return rows.add(column, t.empty() ? Cell::null() : Cell::text(t));
  }
  if (PyIndex_Check(value)) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return rows.add(column, Cell::int64(v));
    }
    clear_conversion_error();
  }
  if (!PyUnicode_Check(value)) {
    double d = PyFloat_AsDouble(value);
    if (!(d == -1.0 && PyErr_Occurred())) {
      return rows.add(column, std::isnan(d) ? Cell::null() : Cell::float64(d));
    }
    clear_conversion_error();
  }
  if (PyUnicode_Check(value)) return rows.add(column, Cell::text(str_utf8(value)));
  PyRef text = PyRef::steal(PyObject_Str(value));
  if (!text) throw PythonErrorSet{};
  rows.add(column, Cell::text(str_utf8(text.get())));
}

[[noreturn]] void type_error(const char* format, PyObject* object) {
  PyErr_Format(PyExc_TypeError, format, Py_TYPE(object)->tp_name);
  throw PythonErrorSet{};
}

}  // namespace

IngestArgs convert_ingest_args(PyObject* const* values) {
  constexpr const char* fn = "MurvDB.ingest";
  IngestArgs out;
  murv::IngestOptions& o = out.options;
  o.infer.date_granularity = "yearly";
  if (PyUnicode_Check(values[0])) {
    out.path = arg_path(fn, "path", values[0]);
  } else {
    out.source = arg_columnar_source(fn, values[0]);
  }
  if (auto n = arg_optional_u64(fn, "max_categories", values[1])) o.infer.max_categories = static_cast<size_t>(*n);
  if (auto columns = arg_optional_str_list(fn, "date_columns", values[2])) o.infer.date_columns = std::move(*columns);
  if (auto granularity = arg_optional_str(fn, "date_granularity", values[3])) {
    o.infer.date_granularity = std::move(*granularity);
  }
  o.schema = arg_declaration(fn, values[4], values[5], values[6], values[8]);
  // Omitted: the default sample; None: every row.
  if (values[7] == Py_None) {
    o.infer.sample_size = std::numeric_limits<size_t>::max();
  } else if (auto n = arg_optional_u64(fn, "sample_rows", values[7])) {
    if (*n == 0) {
      PyErr_SetString(PyExc_ValueError, "MurvDB.ingest() argument 'sample_rows' must be at least 1 or None");
      throw PythonErrorSet{};
    }
    o.infer.sample_size = static_cast<size_t>(*n);
  }
  if (auto nulls = arg_optional_str_list(fn, "null_values", values[9])) o.nulls = murv::NullValues(std::move(*nulls));
  if (auto delimiter = arg_optional_str(fn, "delimiter", values[10])) {
    const std::string& d = *delimiter;
    if (d.size() != 1 || d[0] == '"' || d[0] == '\n' || d[0] == '\r') {
      PyErr_SetString(PyExc_ValueError,
                      "MurvDB.ingest() argument 'delimiter' must be one ASCII character other than a quote or a "
                      "line break, or None");
      throw PythonErrorSet{};
    }
    o.delimiter = d[0];
  }
  return out;
}

PyObject* murvdb_ingest(const ModuleRefs& refs, murv::Database& db, const IngestArgs& args) {
  if (args.source != nullptr) return ingest_columnar(refs, db, args.source, args.options);
  if (is_parquet_path(args.path)) return ingest_parquet(refs, db, args.path, args.options);
  const murv::IngestReport report = without_gil([&] { return db.ingest(args.path, args.options); });
  return make_ingest_report(refs, report);
}

PyObject* murvdb_declare(murv::Database& db, PyObject* const* values) {
  const murv::SchemaDeclaration declaration =
      arg_declaration("MurvDB.declare", values[0], values[1], nullptr, values[2]);
  without_gil([&] { db.declare(declaration); });
  Py_RETURN_NONE;
}

murv::IngestOptions convert_ingest_records_args(PyObject* const* values) {
  const char* fn = "MurvDB.ingest_records";
  murv::IngestOptions o;
  o.schema = arg_declaration(fn, values[1], values[2], values[3], values[4]);
  if (auto nulls = arg_optional_str_list(fn, "null_values", values[5])) o.nulls = murv::NullValues(std::move(*nulls));
  o.infer.date_granularity = "yearly";  // as for ingest(): a declared dimension of years buckets by year
  o.batch_size = std::numeric_limits<size_t>::max();
  return o;
}

PyObject* murvdb_ingest_records(const ModuleRefs& refs, murv::Database& db, PyObject* records,
                                const murv::IngestOptions& options) {
  // Every record is converted before anything is counted. Converting a
  // value may run Python code that changes the list or a dict, so items
  // are held by reference and dicts are read through a copy of their items.
  murv::RecordsBuilder builder;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
    PyRef record = PyRef::borrow(PyList_GET_ITEM(records, i));
    if (!PyDict_Check(record.get())) {
      type_error("MurvDB.ingest_records() argument 'records' must hold dicts, not %.200s", record.get());
    }
    PyRef items = PyRef::steal(PyDict_Items(record.get()));
    if (!items) throw PythonErrorSet{};
    builder.begin_row();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
      PyObject* pair = PyList_GET_ITEM(items.get(), k);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(key)) {
        type_error("MurvDB.ingest_records() argument 'records' must have str keys, not %.200s", key);
      }
      add_value(builder, str_utf8(key), PyTuple_GET_ITEM(pair, 1));
    }
    builder.end_row();
  }
  murv::Records rows = std::move(builder).finish();

  // Records are counted in one batch, against the schema as it is plus what
  // the call declares.
  const murv::IngestReport report = without_gil([&] { return db.ingest(std::move(rows), options); });
  return make_ingest_report(refs, report);
}

}  // namespace murv::python
