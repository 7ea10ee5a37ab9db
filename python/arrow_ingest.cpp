/*
 * Routes columnar sources into the engine's Arrow stream ingest. ingest_columnar and
 * ingest_parquet both end in ingest_stream_object. That call asks the source for its
 * __arrow_c_stream__ capsule, and ingest_capsule passes the raw ArrowArrayStream to
 * Database::ingest with the interpreter lock released, then wraps the engine's report. A pandas
 * DataFrame first becomes a pyarrow Table, and a Parquet path becomes a pyarrow dataset reader, so
 * both reach the same stream path. pyarrow is imported only on those two routes, and a failure
 * leaves a Python error set and throws PythonErrorSet.
 */
#include "python/arrow_ingest.h"

#include <cstring>
#include <string>
#include <string_view>

#include "python/errors.h"
#include "python/gil.h"
#include "python/py_ref.h"
#include "python/results.h"

namespace murv::python {
namespace {

constexpr const char* kInstallHint = "pip install murv_engine[arrow]";

// Only looks the attribute up; a lookup that fails counts as absent. The method itself is called
// later, in ingest_stream_object.
bool has_stream_interface(PyObject* value) { return PyObject_HasAttrString(value, "__arrow_c_stream__") == 1; }

// A pandas DataFrame (or subclass), recognised by its type's module so that
// pandas need not be imported.
bool is_pandas_dataframe(PyObject* value) {
  // Walks the type and its bases through tp_base, so a user subclass matches through its pandas
  // base. A type whose __module__ cannot be read or is not a str is skipped instead of failing the
  // check.
  for (PyTypeObject* t = Py_TYPE(value); t != nullptr; t = t->tp_base) {
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!module) {
      PyErr_Clear();
      continue;
    }
    const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
    if (m == nullptr) {
      PyErr_Clear();
      continue;
    }
    // Both tests apply to the same type: its module name must begin with "pandas" and its own name
    // must be "DataFrame".
    if (std::strncmp(m, "pandas", 6) == 0 && std::strcmp(t->tp_name, "DataFrame") == 0) return true;
  }
  return false;
}

// Imports a pyarrow module; without pyarrow, raises ImportError saying what
// needs it and what to install.
PyRef import_pyarrow(const char* module, const char* needed_for) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) {
    // Only an ImportError is reworded; any other failure of the import keeps its own exception.
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "%s needs pyarrow: %s", needed_for, kInstallHint);
    }
    throw PythonErrorSet{};
  }
  return m;
}

// Replaces the pending exception of a failed open of a Parquet file (a
// missing or malformed file) by a MurvError that names the file, as a CSV
// file that cannot be read does.
[[noreturn]] void throw_parquet_error(const std::filesystem::path& path) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type), value_ref = PyRef::steal(value), traceback_ref = PyRef::steal(traceback);
  // Only ordinary exceptions become a MurvError. BaseException subclasses outside Exception, such
  // as KeyboardInterrupt or SystemExit, are put back unchanged.
  if (type != nullptr && !PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
    PyErr_Restore(type_ref.release(), value_ref.release(), traceback_ref.release());  // KeyboardInterrupt etc.
    throw PythonErrorSet{};
  }
  std::string detail;
  if (value != nullptr) {
    PyRef text = PyRef::steal(PyObject_Str(value));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 != nullptr) detail = utf8;
    // Clears any error raised by str() or the UTF-8 conversion, so only the MurvError below is
    // pending; the detail is then simply left out.
    PyErr_Clear();
  }
  raise_murv_error("cannot read Parquet file " + path.string() + (detail.empty() ? "" : ": " + detail));
  throw PythonErrorSet{};
}

// Counts the stream held by an "arrow_array_stream" capsule, taking it over.
PyObject* ingest_capsule(const ModuleRefs& refs, murv::Database& db, PyObject* capsule,
                         const murv::IngestOptions& options) {
  // The name check refuses a capsule of any other kind before its pointer is read.
  if (!PyCapsule_IsValid(capsule, "arrow_array_stream")) {
    PyErr_Format(PyExc_TypeError, "__arrow_c_stream__() must return an 'arrow_array_stream' capsule, not %.200s",
                 Py_TYPE(capsule)->tp_name);
    throw PythonErrorSet{};
  }
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) throw PythonErrorSet{};
  // ingest_stream_object holds the capsule until this returns, so the stream pointer stays valid
  // for the whole ingest. The lambda runs without the lock and must not touch Python objects.
  const murv::IngestReport report = without_gil([&] { return db.ingest(stream, options); });
  return make_ingest_report(refs, report);
}

PyObject* ingest_stream_object(const ModuleRefs& refs, murv::Database& db, PyObject* source,
                               const murv::IngestOptions& options) {
  PyRef capsule = PyRef::steal(PyObject_CallMethod(source, "__arrow_c_stream__", nullptr));
  if (!capsule) {
    // A producer that converts through pyarrow (pandas does) fails to
    // import it when it is missing.
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "reading a %.200s needs pyarrow: %s", Py_TYPE(source)->tp_name, kInstallHint);
    }
    throw PythonErrorSet{};
  }
  return ingest_capsule(refs, db, capsule.get(), options);
}

}  // namespace

bool is_columnar_source(PyObject* value) { return has_stream_interface(value) || is_pandas_dataframe(value); }

PyObject* arg_columnar_source(const char* function, PyObject* value) {
  if (is_columnar_source(value)) return value;
  PyErr_Format(PyExc_TypeError,
               "%s() argument 'path' must be str or a columnar source (an object with __arrow_c_stream__ such as "
               "a pyarrow Table or a polars DataFrame, or a pandas DataFrame), not %.200s",
               function, Py_TYPE(value)->tp_name);
  throw PythonErrorSet{};
}

bool is_parquet_path(const std::filesystem::path& path) {
  // Lowercases ASCII letters only. "data.PARQUET" gives ".parquet" and matches, while
  // "data.parquet.gz" gives ".gz" and does not.
  std::string ext = path.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".parquet";
}

PyObject* ingest_columnar(const ModuleRefs& refs, murv::Database& db, PyObject* source,
                          const murv::IngestOptions& options) {
  // This is tested before the stream interface, so a DataFrame that also exports
  // __arrow_c_stream__ still goes through pyarrow without its index.
  if (is_pandas_dataframe(source)) {
    // Converted by pyarrow without the index, which is not a column of the
    // data (pandas' own export would add a non-default index as a column).
    PyRef pyarrow = import_pyarrow("pyarrow", "reading a pandas DataFrame");
    PyRef table_type = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
    if (!table_type) throw PythonErrorSet{};
    PyRef from_pandas = PyRef::steal(PyObject_GetAttrString(table_type.get(), "from_pandas"));
    if (!from_pandas) throw PythonErrorSet{};
    PyRef args = PyRef::steal(PyTuple_Pack(1, source));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "preserve_index", Py_False));
    if (!args || !kwargs) throw PythonErrorSet{};
    PyRef table = PyRef::steal(PyObject_Call(from_pandas.get(), args.get(), kwargs.get()));
    if (!table) throw PythonErrorSet{};
    return ingest_stream_object(refs, db, table.get(), options);
  }
  return ingest_stream_object(refs, db, source, options);
}

PyObject* ingest_parquet(const ModuleRefs& refs, murv::Database& db, const std::filesystem::path& path,
                         const murv::IngestOptions& options) {
  PyRef dataset_module = import_pyarrow("pyarrow.dataset", "reading a Parquet file");
  // Turns the encoded path back into a str with the file-system encoding, the reverse of arg_path.
  PyRef text = PyRef::steal(PyUnicode_DecodeFSDefault(path.c_str()));
  if (!text) throw PythonErrorSet{};
  PyRef open = PyRef::steal(PyObject_GetAttrString(dataset_module.get(), "dataset"));
  PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:s}", "format", "parquet"));
  // Failures up to here (import, decode, building the call) keep their own exception. Only the
  // open, scan and reader steps below are reported as an unreadable Parquet file.
  if (!open || !args || !kwargs) throw PythonErrorSet{};
  PyRef dataset = PyRef::steal(PyObject_Call(open.get(), args.get(), kwargs.get()));
  if (!dataset) throw_parquet_error(path);
  PyRef scanner = PyRef::steal(PyObject_CallMethod(dataset.get(), "scanner", nullptr));
  if (!scanner) throw_parquet_error(path);
  PyRef reader = PyRef::steal(PyObject_CallMethod(scanner.get(), "to_reader", nullptr));
  if (!reader) throw_parquet_error(path);
  // to_reader yields a record batch reader, which is consumed batch by batch through its stream
  // interface instead of being loaded whole.
  return ingest_stream_object(refs, db, reader.get(), options);
}

}  // namespace murv::python
