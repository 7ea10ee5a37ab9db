#include "python/merge_methods.h"

#include <memory>
#include <string>
#include <utility>

#include "python/args.h"
#include "python/arrow_ingest.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ingest_methods.h"
#include "python/module_refs.h"
#include "python/py_ref.h"
#include "python/text.h"

namespace murv::python {

namespace {

PyObject* report_dict(const murv::MergeReport& r) {
  return Py_BuildValue("{s:K,s:K,s:K,s:K}", "distributions_created",
                       static_cast<unsigned long long>(r.distributions_created), "distributions_updated",
                       static_cast<unsigned long long>(r.distributions_updated), "joints_created",
                       static_cast<unsigned long long>(r.joints_created), "joints_updated",
                       static_cast<unsigned long long>(r.joints_updated));
}

// The schema argument of count: a dict as MurvDB.schema() returns it, or
// its JSON text; returns the JSON text.
std::string schema_argument(PyObject* value) {
  std::string text;
  if (PyUnicode_Check(value)) {
    text = arg_str("count", "schema", value);
  } else if (PyDict_Check(value)) {
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) throw PythonErrorSet{};
    PyRef dumped = PyRef::steal(PyObject_CallMethod(json.get(), "dumps", "O", value));
    if (!dumped) throw PythonErrorSet{};
    text = arg_str("count", "schema", dumped.get());
  } else {
    PyErr_Format(PyExc_TypeError, "count() argument 'schema' must be a dict as MurvDB.schema() returns, not %.200s",
                 Py_TYPE(value)->tp_name);
    throw PythonErrorSet{};
  }
  return text;
}

// Counts one list of record dicts into the scratch database.
void count_records(murv::Database& scratch, PyObject* records) {
  PyRef report = PyRef::steal(murvdb_ingest_records(module_refs(), scratch, records, murv::IngestOptions{}));
  if (!report) throw PythonErrorSet{};
}

// The options of every file and columnar part: the given schema as it is,
// columns it lacks ignored, so that the partial's schema is the given one.
murv::IngestOptions fixed_schema_options() {
  murv::IngestOptions options;
  options.fixed_schema = true;
  return options;
}

void count_columnar(murv::Database& scratch, PyObject* source) {
  PyRef report = PyRef::steal(ingest_columnar(module_refs(), scratch, source, fixed_schema_options()));
  if (!report) throw PythonErrorSet{};
}

// A pyarrow RecordBatch exports only __arrow_c_array__ before pyarrow 16;
// such a batch is read as a one-batch table.
bool is_lone_batch(PyObject* value) {
  return !is_columnar_source(value) && PyObject_HasAttrString(value, "__arrow_c_array__") == 1 &&
         PyObject_HasAttrString(value, "num_rows") == 1;
}

bool is_columnar_part(PyObject* value) { return is_columnar_source(value) || is_lone_batch(value); }

void count_lone_batch(murv::Database& scratch, PyObject* batch) {
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) throw PythonErrorSet{};
  PyRef table_type = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_type) throw PythonErrorSet{};
  PyRef table = PyRef::steal(PyObject_CallMethod(table_type.get(), "from_batches", "[O]", batch));
  if (!table) throw PythonErrorSet{};
  count_columnar(scratch, table.get());
}

void count_part(murv::Database& scratch, PyObject* part) {
  if (is_lone_batch(part)) {
    count_lone_batch(scratch, part);
  } else {
    count_columnar(scratch, part);
  }
}

[[noreturn]] void throw_source_type(PyObject* source) {
  PyErr_Format(PyExc_TypeError,
               "count() argument 'source' must be a path, a list of dicts, an Arrow stream, a DataFrame or an "
               "iterable of Arrow streams or DataFrames, not %.200s",
               Py_TYPE(source)->tp_name);
  throw PythonErrorSet{};
}

// An iterable of columnar parts (the Arrow batches a Spark partition hands
// over, a list of tables): each counted in turn into the same scratch
// database.
void count_parts(murv::Database& scratch, PyObject* parts) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(parts));
  if (!iterator) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonErrorSet{};
    PyErr_Clear();
    throw_source_type(parts);
  }
  while (PyRef part = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!is_columnar_part(part.get())) {
      PyErr_Format(PyExc_TypeError,
                   "count(): a part of the source must be an Arrow stream or a DataFrame, not %.200s",
                   Py_TYPE(part.get())->tp_name);
      throw PythonErrorSet{};
    }
    count_part(scratch, part.get());
  }
  if (PyErr_Occurred()) throw PythonErrorSet{};
}

constexpr const char* kCountNames[] = {"source", "schema", "max_categories", "date_columns", "date_granularity"};

}  // namespace

PyObject* murvdb_merge(murv::Database& target, const murv::Database& source, const murv::MergeOptions& options) {
  return report_dict(without_gil([&] { return target.merge(source, options); }));
}

PyObject* murvdb_merge_path(murv::Database& target, const std::filesystem::path& source,
                            const murv::MergeOptions& options) {
  return report_dict(without_gil([&] { return target.merge(source, options); }));
}

PyObject* murvdb_apply(murv::Database& target, std::string_view partial, const murv::ApplyOptions& options) {
  return report_dict(without_gil([&] { return target.apply(partial, options); }));
}

PyObject* murv_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[5];
    match_args({"count", kCountNames, 2}, args, nargs, kwnames, values);
    // The inference keywords of ingest are accepted so that callers can
    // pass the same keywords to both; the schema is fixed here, so they
    // only have to be well-formed.
    arg_optional_u64("count", "max_categories", values[2]);
    arg_optional_str_list("count", "date_columns", values[3]);
    arg_optional_str("count", "date_granularity", values[4]);
    const std::string schema = schema_argument(values[1]);
    murv::Database scratch = murv::Database::counter(schema);
    PyObject* source = values[0];
    if (PyUnicode_Check(source)) {
      const std::filesystem::path path = arg_path("count", "source", source);
      if (is_parquet_path(path)) {
        PyRef report = PyRef::steal(ingest_parquet(module_refs(), scratch, path, fixed_schema_options()));
        if (!report) throw PythonErrorSet{};
      } else {
        without_gil([&] { scratch.ingest(path, fixed_schema_options()); });
      }
    } else if (is_columnar_part(source)) {
      count_part(scratch, source);
    } else if (PyList_Check(source) &&
               (PyList_GET_SIZE(source) == 0 || !is_columnar_part(PyList_GET_ITEM(source, 0)))) {
      count_records(scratch, source);
    } else if (PyBytes_Check(source) || PyDict_Check(source)) {
      throw_source_type(source);
    } else {
      count_parts(scratch, source);
    }
    const std::string partial = scratch.partial();
    return PyBytes_FromStringAndSize(partial.data(), static_cast<Py_ssize_t>(partial.size()));
  });
}

}  // namespace murv::python
