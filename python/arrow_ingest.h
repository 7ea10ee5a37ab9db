// MurvDB.ingest for columnar sources: objects exporting the Arrow C stream
// interface (__arrow_c_stream__: pyarrow Table and RecordBatchReader, polars
// DataFrame, DuckDB relations, ...), pandas DataFrames (through pyarrow) and
// Parquet files (read batch by batch with pyarrow's dataset reader).
//
// The batches are counted in C++ column by column, with the interpreter
// lock released; no Python object is made per row or per value.
#pragma once

#include <Python.h>

#include <filesystem>

#include "engine/murv.h"
#include "python/module_refs.h"

namespace murv::python {

// Checks the `path` argument of MurvDB.ingest when it is not a str: returns
// `value` when it is a columnar source, else raises TypeError (and throws
// PythonErrorSet). Makes no call into the object.
PyObject* arg_columnar_source(const char* function, PyObject* value);

// Whether `value` is a columnar source: it has __arrow_c_stream__ or is a
// pandas DataFrame. Makes no call into the object.
bool is_columnar_source(PyObject* value);

// Whether the path names a Parquet file (by its extension, in any case).
bool is_parquet_path(const std::filesystem::path& path);

// Each counts its source into the open database and returns a new
// IngestReport, or throws (see ingest_methods.h). A DataFrame or Parquet
// source without pyarrow raises ImportError naming what to install.
PyObject* ingest_columnar(const ModuleRefs& refs, murv::Database& db, PyObject* source,
                          const murv::IngestOptions& options);
PyObject* ingest_parquet(const ModuleRefs& refs, murv::Database& db, const std::filesystem::path& path,
                         const murv::IngestOptions& options);

}  // namespace murv::python
