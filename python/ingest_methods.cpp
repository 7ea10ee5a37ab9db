#include "python/ingest_methods.h"

#include <cmath>
#include <string_view>

#include "engine/ingest/batch_updater.h"
#include "engine/ingest/pipeline.h"
#include "engine/ingest/row_set.h"
#include "engine/ingest/schema_inference.h"
#include "python/arrow_ingest.h"
#include "python/errors.h"
#include "python/py_ref.h"
#include "python/results.h"

namespace murv::python {

namespace {

// The UTF-8 text of a str; throws PythonErrorSet when it cannot be encoded.
std::string_view utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw PythonErrorSet{};
  return std::string_view(data, static_cast<size_t>(size));
}

// Adds one Python value as a cell, by the first rule that applies: None,
// bool, an integer through the index protocol (fitting 64 bits), a number
// through the float protocol (NaN and infinities become null), str, and
// otherwise the text of str(value).
void add_value(ingest::RowSetBuilder& rows, std::string_view column, PyObject* value) {
  using ingest::Cell;
  if (value == Py_None) return rows.add(column, Cell::null());
  if (PyBool_Check(value)) return rows.add(column, Cell::boolean(value == Py_True));
  if (PyIndex_Check(value)) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return rows.add(column, Cell::int64(v));
    }
    PyErr_Clear();
  }
  if (!PyUnicode_Check(value)) {
    double d = PyFloat_AsDouble(value);
    if (!(d == -1.0 && PyErr_Occurred())) {
      return rows.add(column, std::isfinite(d) ? Cell::float64(d) : Cell::null());
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(value)) return rows.add(column, Cell::text(utf8_of(value)));
  PyRef text = PyRef::steal(PyObject_Str(value));
  if (!text) throw PythonErrorSet{};
  rows.add(column, Cell::text(utf8_of(text.get())));
}

[[noreturn]] void type_error(const char* format, PyObject* object) {
  PyErr_Format(PyExc_TypeError, format, Py_TYPE(object)->tp_name);
  throw PythonErrorSet{};
}

}  // namespace

PyObject* murvdb_ingest(const ModuleRefs& refs, OpenState& state, const IngestArgs& args) {
  ingest::InferConfig config;
  config.date_columns = args.date_columns;
  config.date_granularity = args.date_granularity;
  config.max_categories = static_cast<size_t>(args.max_categories);
  if (args.source != nullptr) return ingest_columnar(refs, state, args.source, config);
  if (is_parquet_path(args.path)) return ingest_parquet(refs, state, args.path, config);
  ingest::IngestReport r =
      ingest::IngestionPipeline::ingest_file_auto(*state.db, args.path.string(), config, 10000, false);
  return make_ingest_report(refs, {r.total_rows, r.processed_rows, r.skipped_rows, r.distributions_updated,
                                   r.elapsed_ms});
}

PyObject* murvdb_ingest_records(const ModuleRefs& refs, OpenState& state, PyObject* records) {
  // Every record is converted before anything is counted. Converting a
  // value may run Python code that changes the list or a dict, so items
  // are held by reference and dicts are read through a copy of their items.
  ingest::RowSetBuilder builder;
  Py_ssize_t total = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i, ++total) {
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
      add_value(builder, utf8_of(key), PyTuple_GET_ITEM(pair, 1));
    }
    builder.end_row();
  }
  ingest::RowSet rows = std::move(builder).finish();

  storage::Database& db = *state.db;
  const core::Schema schema = db.schema();
  ingest::MappedRows mapped = ingest::map_rows(rows, schema, ingest::identity_mapping(schema));
  ingest::BatchResult r = ingest::apply_batch(db, schema, mapped);
  db.flush();
  return make_ingest_report(refs, {static_cast<uint64_t>(total), r.processed, r.skipped, r.distributions_updated, 0});
}

}  // namespace murv::python
