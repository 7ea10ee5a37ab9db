/*
 * Implements the MurvDB handle: a heap-type object that owns one murv::Database, records the
 * process and thread that opened it, and counts borrows. Each instance method runs inside guarded,
 * then with_handle, which checks the receiver type, the owning pid and thread, and takes a
 * BorrowGuard before the body runs; require_open then rejects closed handles. The static open and
 * create make the only instances, waiting for the directory lock with the interpreter lock
 * released. close and __exit__ move the database out under an exclusive borrow, and dealloc
 * destroys whatever remains.
 */
#include "python/murvdb.h"

#include <pythread.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "python/args.h"
#include "python/arrow_ingest.h"
#include "python/distribution_methods.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ingest_methods.h"
#include "python/merge_methods.h"
#include "python/module_refs.h"
#include "python/murvdb_docs.h"
#include "python/py_ref.h"
#include "python/query_methods.h"
#include "python/results.h"
#include "python/text.h"

namespace murv::python {

namespace {

// The Python header is followed by C++ members that tp_alloc does not construct: new_handle
// placement-constructs db, and murvdb_dealloc destroys it.
struct MurvDBObject {
  PyObject_HEAD
  // Open until close; a closed database is never opened again.
  murv::Database db;
  // The handle works only in the process and on the thread that opened it:
  // a forked child's copy would write without holding the lock.
  pid_t owner_pid;
  // Compared with PyThread_get_thread_ident on every call; a mismatch raises a Threading error
  // before any borrow is taken.
  unsigned long owner_thread;
  // Re-entrant calls on one thread (Python code run by a method calling
  // back into the handle) are governed by these two.
  Py_ssize_t shared_borrows;
  // An exclusive borrow never coexists with a nonzero shared count, while shared borrows nest,
  // each level adding one to the count.
  bool exclusive_borrow;
};

// Shared is taken by reading calls, flush and __enter__; Exclusive by close, __exit__ and every
// call that writes schema or data.
enum class BorrowKind { Shared, Exclusive };

// Holds a shared or exclusive borrow of a handle for one call.
class BorrowGuard {
 public:
  // All checks run before any count changes, so a constructor that throws leaves the handle as it
  // was and runs no destructor. For example, a shared borrow started during an exclusive call
  // fails with 'Already mutably borrowed', and an exclusive one started during a query fails with
  // 'Already borrowed'.
  BorrowGuard(MurvDBObject& handle, BorrowKind kind) : handle_(handle), kind_(kind) {
    if (handle.exclusive_borrow) fail("Already mutably borrowed");
    if (kind == BorrowKind::Exclusive) {
      if (handle.shared_borrows > 0) fail("Already borrowed");
      handle.exclusive_borrow = true;
    } else {
      ++handle.shared_borrows;
    }
  }
  // Runs on every exit from the call, thrown exceptions included, so the handle never stays
  // borrowed after a method returns.
  ~BorrowGuard() {
    if (kind_ == BorrowKind::Exclusive) {
      handle_.exclusive_borrow = false;
    } else {
      --handle_.shared_borrows;
    }
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  // Throws PythonErrorSet to unwind out of with_handle with the RuntimeError already set.
  [[noreturn]] static void fail(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    throw PythonErrorSet{};
  }

  MurvDBObject& handle_;
  BorrowKind kind_;
};

// Steps 2 to 4 of every instance method: receiver type, process and thread
// affinity, borrow; then `body` runs with the borrow held.
template <class Body>
PyObject* with_handle(PyObject* self, BorrowKind kind, Body&& body) {
  // PyObject_TypeCheck accepts the class and its subtypes, and a failure here comes before the
  // cast to MurvDBObject.
  if (!PyObject_TypeCheck(self, module_refs().murvdb)) {
    PyErr_Format(PyExc_TypeError, "a MurvDB method was called on a '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  auto& handle = *reinterpret_cast<MurvDBObject*>(self);
  // A forked child inherits the object with the parent's pid stored, so every call made in the
  // child raises until the database is opened again there.
  if (handle.owner_pid != ::getpid()) {
    return raise_error(ErrorCode::Threading, "database handle was opened in another process; open it again");
  }
  if (handle.owner_thread != PyThread_get_thread_ident()) {
    return raise_error(ErrorCode::Threading, "murv_engine::MurvDB is unsendable, but sent to another thread");
  }
  // Taken only after the affinity checks, so a call from the wrong process or thread changes no
  // borrow counts.
  BorrowGuard borrow(handle, kind);
  return body(handle);
}

// For methods without arguments: the whole prologue, C++ exceptions converted.
template <class Body>
PyObject* run_method(PyObject* self, BorrowKind kind, Body&& body) {
  return guarded([&]() -> PyObject* { return with_handle(self, kind, body); });
}

// A handle whose database was moved out by close or __exit__ fails here with RuntimeError, raised
// through PythonErrorSet; otherwise the live database is returned.
murv::Database& require_open(MurvDBObject& handle) {
  if (!handle.db.is_open()) {
    PyErr_SetString(PyExc_RuntimeError, "database is closed");
    throw PythonErrorSet{};
  }
  return handle.db;
}

// db is placement-constructed because tp_alloc returns memory with no C++ object in it; the
// calling pid and thread become the owners, binding the handle to whoever ran open or create.
PyObject* new_handle(murv::Database db) {
  PyTypeObject* type = module_refs().murvdb;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;  // `db` is released, the lock with it
  auto* handle = reinterpret_cast<MurvDBObject*>(object);
  new (&handle->db) murv::Database(std::move(db));
  handle->owner_pid = ::getpid();
  handle->owner_thread = PyThread_get_thread_ident();
  handle->shared_borrows = 0;
  handle->exclusive_borrow = false;
  return object;
}

// The handle is closed from the moment the database is taken out. If the
// flush throws, the database (and its lock) is released while the exception
// unwinds, before it is converted into MurvError. Flushing and freeing run
// without the interpreter lock.
void close_handle(MurvDBObject& handle) {
  murv::Database db = std::move(handle.db);
  // A second close or __exit__ finds the moved-out database already closed and returns without
  // flushing.
  if (!db.is_open()) return;
  without_gil([&] { db.close(); });
}

// A handle dropped while open releases its database without a flush.
void murvdb_dealloc(PyObject* self) {
  // The type is read first because tp_free releases the object, and it is released last because
  // each instance of a heap type holds a reference to its type.
  PyTypeObject* type = Py_TYPE(self);
  // Destroys the member built in new_handle; dealloc makes no thread or borrow check.
  reinterpret_cast<MurvDBObject*>(self)->db.~Database();
  type->tp_free(self);
  Py_DECREF(type);
}

// --- static methods ---

constexpr const char* kOpenNames[] = {"path", "mode", "timeout", "max_distributions"};
constexpr const char* kCreateNames[] = {"path", "raw_log", "max_distributions"};

// Seconds to wait for the lock: None or omitted waits for ever; otherwise a
// real number (int or float, not bool), finite and not negative.
std::optional<double> arg_timeout(const char* function, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  // bool is a subclass of int, so it is rejected explicitly: timeout=True raises TypeError instead
  // of meaning one second.
  if (PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'timeout' must be int, float or None, not %s", function,
                 Py_TYPE(value)->tp_name);
    throw PythonErrorSet{};
  }
  // PyFloat_AsDouble also accepts int, so timeout=2 gives 2.0; an int too large for a double sets
  // OverflowError, which the -1.0 check catches.
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
  // NaN, infinity and negatives are rejected: timeout=-1 and timeout=float('inf') both raise
  // ValueError, while 0 is accepted.
  if (!std::isfinite(seconds) || seconds < 0) {
    PyErr_Format(PyExc_ValueError, "%s() argument 'timeout' must be a finite number of seconds >= 0 or None",
                 function);
    throw PythonErrorSet{};
  }
  return seconds;
}

// Opens (or creates) without the interpreter lock. While waiting for another
// writer's lock, signals are checked with the lock retaken, so Ctrl-C raises
// KeyboardInterrupt instead of waiting on.
template <class OpenFn>
murv::Database open_released(std::optional<double> timeout, OpenFn&& open_fn) {
  murv::LockWait lock;
  lock.timeout_seconds = timeout;
  GilRelease released;
  // Each wait callback retakes the interpreter lock only to run signal handlers; if a handler
  // raises, PythonErrorSet unwinds out of open_fn with that exception set.
  lock.on_wait = [&released] {
    released.with_gil([] {
      if (PyErr_CheckSignals() < 0) throw PythonErrorSet{};
    });
  };
  // released is destroyed after open_fn returns or throws, so the interpreter lock is held again
  // before new_handle or the exception conversion runs.
  return open_fn(lock);
}

PyObject* murvdb_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Declared outside the lambda so that the ErrorSubject given to guarded refers to it; it holds
  // the path as soon as the argument is converted.
  std::filesystem::path path;
  return guarded([&]() -> PyObject* {
    PyObject* values[4];
    match_args({"MurvDB.open", kOpenNames, 1}, args, nargs, kwnames, values);
    path = arg_path("MurvDB.open", "path", values[0]);
    std::optional<std::string> mode = arg_optional_str("MurvDB.open", "mode", values[1]);
    murv::OpenOptions options;
    // Omitted, None, 'read_write' and 'rw' all leave access at the OpenOptions default; only
    // 'read_only' or 'ro' selects ReadOnly.
    if (mode) {
      if (*mode == "read_only" || *mode == "ro") {
        options.access = murv::OpenOptions::Access::ReadOnly;
      } else if (*mode != "read_write" && *mode != "rw") {
        // %U formats the original str object, so the message echoes the mode exactly as passed.
        PyErr_Format(PyExc_ValueError, "unknown mode '%U'; use 'read_only' or 'read_write'", values[1]);
        return nullptr;
      }
    }
    std::optional<double> timeout = arg_timeout("MurvDB.open", values[2]);
    options.max_distributions = arg_optional_u64("MurvDB.open", "max_distributions", values[3]);
    // The LockWait that open_released builds, holding the timeout and the signal hook, is copied
    // into options just before Database::open runs without the interpreter lock.
    return new_handle(open_released(timeout, [&](const murv::LockWait& lock) {
      options.lock = lock;
      return murv::Database::open(path, options);
    }));
  }, ErrorSubject{&path});
}

PyObject* murvdb_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::filesystem::path path;
  return guarded([&]() -> PyObject* {
    PyObject* values[3];
    match_args({"MurvDB.create", kCreateNames, 1}, args, nargs, kwnames, values);
    path = arg_path("MurvDB.create", "path", values[0]);
    murv::CreateOptions options;
    // raw_log: keep the log of every counted record (the default) or not.
    if (values[1] != nullptr) {
      // raw_log is read by truthiness, so any object is accepted (raw_log=0 turns the log off),
      // and a __bool__ that raises makes the call return nullptr.
      const int truth = PyObject_IsTrue(values[1]);
      if (truth < 0) return nullptr;
      options.raw_log = truth != 0;
    }
    options.max_distributions = arg_optional_u64("MurvDB.create", "max_distributions", values[2]);
    // create takes no timeout argument: it waits for the lock with no limit, still checking
    // signals while it waits.
    return new_handle(open_released(std::nullopt, [&](const murv::LockWait& lock) {
      options.lock = lock;
      return murv::Database::create(path, options);
    }));
  }, ErrorSubject{&path});
}

// --- lifecycle ---

PyObject* murvdb_flush(PyObject* self, PyObject*) {
  // A shared borrow is enough because flush leaves the handle open; the flush itself runs with the
  // interpreter lock released.
  return run_method(self, BorrowKind::Shared, [](MurvDBObject& handle) -> PyObject* {
    murv::Database& db = require_open(handle);
    without_gil([&] { db.flush(); });
    Py_RETURN_NONE;
  });
}

PyObject* murvdb_close(PyObject* self, PyObject*) {
  // Exclusive, so a close reached from inside a running method fails with RuntimeError instead of
  // freeing the database that method is using.
  return run_method(self, BorrowKind::Exclusive, [](MurvDBObject& handle) -> PyObject* {
    close_handle(handle);
    Py_RETURN_NONE;
  });
}

PyObject* murvdb_enter(PyObject* self, PyObject*) {
  // Returns self after the receiver and thread checks but without the open check; the shared
  // borrow ends as soon as __enter__ returns.
  return run_method(self, BorrowKind::Shared, [self](MurvDBObject&) -> PyObject* { return Py_NewRef(self); });
}

constexpr const char* kExitNames[] = {"_exc_type", "_exc_val", "_exc_tb"};

PyObject* murvdb_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[3];
    // The three exception arguments are optional and are accepted only to be ignored.
    match_args({"MurvDB.__exit__", kExitNames, 0}, args, nargs, kwnames, values);
    return with_handle(self, BorrowKind::Exclusive, [](MurvDBObject& handle) -> PyObject* {
      close_handle(handle);
      // False tells the with statement not to suppress an exception raised in its block.
      Py_RETURN_FALSE;
    });
  });
}

// --- reading ---

PyObject* murvdb_stats(PyObject* self, PyObject*) {
  return run_method(self, BorrowKind::Shared, [](MurvDBObject& handle) -> PyObject* {
    return make_database_stats(module_refs(), require_open(handle).stats());
  });
}

PyObject* murvdb_schema(PyObject* self, PyObject*) {
  return run_method(self, BorrowKind::Shared, [](MurvDBObject& handle) -> PyObject* {
    // The engine returns the schema as JSON text, and json.loads turns it into a fresh structure
    // of dicts and lists on each call.
    const std::string json = require_open(handle).schema_json();
    PyRef text = PyRef::steal(text_to_str(json));
    if (!text) return nullptr;
    PyRef module = PyRef::steal(PyImport_ImportModule("json"));
    if (!module) return nullptr;
    PyRef loads = PyRef::steal(PyObject_GetAttrString(module.get(), "loads"));
    if (!loads) return nullptr;
    return PyObject_CallOneArg(loads.get(), text.get());
  });
}

// --- schema changes ---

constexpr const char* kDefineJointNames[] = {"variable_a", "variable_b"};

PyObject* murvdb_define_joint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[2];
    match_args({"MurvDB.define_joint", kDefineJointNames, 2}, args, nargs, kwnames, values);
    return with_handle(self, BorrowKind::Exclusive, [&](MurvDBObject& handle) -> PyObject* {
      // The arguments are converted inside the borrow; a non-str argument raises before
      // define_joint is reached.
      std::string a = arg_str("MurvDB.define_joint", "variable_a", values[0]);
      std::string b = arg_str("MurvDB.define_joint", "variable_b", values[1]);
      require_open(handle).define_joint(a, b);
      Py_RETURN_NONE;
    });
  });
}

// --- queries and ingestion (bodies in query_methods.cpp, ingest_methods.cpp) ---

constexpr const char* kQueryNames[] = {"sql_str"};

PyObject* murvdb_query_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[1];
    match_args({"MurvDB.query", kQueryNames, 1}, args, nargs, kwnames, values);
    // The shared borrow is held for as long as murvdb_query runs the statement.
    return with_handle(self, BorrowKind::Shared, [&](MurvDBObject& handle) -> PyObject* {
      std::string statement = arg_str("MurvDB.query", "sql_str", values[0]);
      return murvdb_query(module_refs(), require_open(handle), statement);
    });
  });
}

PyObject* murvdb_ingest_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::filesystem::path subject;
  return guarded([&]() -> PyObject* {
    PyObject* values[kIngestArgCount];
    match_args({"MurvDB.ingest", kIngestNames, 1}, args, nargs, kwnames, values);
    return with_handle(self, BorrowKind::Exclusive, [&](MurvDBObject& handle) -> PyObject* {
      IngestArgs converted = convert_ingest_args(values);
      // Set from the converted arguments, so errors raised after conversion carry the ingested
      // path through the ErrorSubject.
      subject = converted.path;
      return murvdb_ingest(module_refs(), require_open(handle), converted);
    });
  }, ErrorSubject{&subject});
}

PyObject* murvdb_declare_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[3];
    match_args({"MurvDB.declare", kDeclareNames, 0}, args, nargs, kwnames, values);
    return with_handle(self, BorrowKind::Exclusive, [&](MurvDBObject& handle) -> PyObject* {
      // The three raw argument slots are handed on as they are; murvdb_declare does its own
      // conversion.
      return murvdb_declare(require_open(handle), values);
    });
  });
}

PyObject* murvdb_ingest_records_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[kIngestRecordsArgCount];
    match_args({"MurvDB.ingest_records", kIngestRecordsNames, 1}, args, nargs, kwnames, values);
    return with_handle(self, BorrowKind::Exclusive, [&](MurvDBObject& handle) -> PyObject* {
      // records must pass the list check before the remaining options are converted.
      PyObject* records = arg_list("MurvDB.ingest_records", "records", values[0]);
      const murv::IngestOptions options = convert_ingest_records_args(values);
      return murvdb_ingest_records(module_refs(), require_open(handle), records, options);
    });
  });
}

// --- merging (bodies in merge_methods.cpp) ---

// An optional bool argument: True, False, None or omitted.
bool arg_flag(const char* function, const char* name, PyObject* value, bool fallback) {
  // Strict: only True or False is accepted, so 1 or 'yes' raises TypeError, while None and an
  // omitted argument both give fallback.
  if (value == nullptr || value == Py_None) return fallback;
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %.200s", function, name,
                 Py_TYPE(value)->tp_name);
    throw PythonErrorSet{};
  }
  return value == Py_True;
}

constexpr const char* kMergeNames[] = {"source", "schema_only"};

PyObject* murvdb_merge_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr const char* fn = "MurvDB.merge";
    PyObject* values[2];
    match_args({fn, kMergeNames, 1}, args, nargs, kwnames, values);
    murv::MergeOptions options;
    options.schema_only = arg_flag(fn, "schema_only", values[1], false);
    PyObject* source = values[0];
    // Checked before any borrow is taken: merging self would otherwise reach a shared borrow of a
    // handle already held exclusively and fail with 'Already mutably borrowed' instead of this
    // InvalidArgument error.
    if (source == self) throw EngineError(ErrorCode::InvalidArgument, "cannot merge a database into itself");
    return with_handle(self, BorrowKind::Exclusive, [&](MurvDBObject& handle) -> PyObject* {
      murv::Database& target = require_open(handle);
      // Any object that is not a MurvDB is treated as a path, and arg_path rejects what it cannot
      // convert.
      if (!PyObject_TypeCheck(source, module_refs().murvdb)) {
        return murvdb_merge_path(target, arg_path(fn, "source", source), options);
      }
      // Another open handle is read where it is, unflushed counts included.
      return with_handle(source, BorrowKind::Shared, [&](MurvDBObject& other) -> PyObject* {
        return murvdb_merge(target, require_open(other), options);
      });
    });
  });
}

constexpr const char* kApplyNames[] = {"partial", "flush"};

PyObject* murvdb_apply_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr const char* fn = "MurvDB.apply";
    PyObject* values[2];
    match_args({fn, kApplyNames, 1}, args, nargs, kwnames, values);
    murv::ApplyOptions options;
    // flush is True unless False is passed explicitly.
    options.flush = arg_flag(fn, "flush", values[1], true);
    // PyBytes_Check accepts bytes and its subclasses, so bytearray and memoryview raise TypeError.
    if (!PyBytes_Check(values[0])) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'partial' must be bytes, not %.200s", fn,
                   Py_TYPE(values[0])->tp_name);
      return nullptr;
    }
    // Holding a reference keeps the bytes alive whatever the call runs.
    PyRef partial = PyRef::borrow(values[0]);
    return with_handle(self, BorrowKind::Exclusive, [&](MurvDBObject& handle) -> PyObject* {
      // The view points into the bytes object's own buffer, with no copy, and stays valid while
      // partial holds its reference.
      std::string_view bytes(PyBytes_AS_STRING(partial.get()), static_cast<size_t>(PyBytes_GET_SIZE(partial.get())));
      return murvdb_apply(require_open(handle), bytes, options);
    });
  });
}

template <class F>
PyCFunction as_cfunction(F* function) {
  // The interpreter calls through the signature that the flags announce.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// open and create are METH_STATIC and take no receiver; every other entry receives the instance as
// self.
PyMethodDef murvdb_methods[] = {
    {"open", as_cfunction(murvdb_open), kFastKeywords | METH_STATIC, docs::kOpen},
    {"create", as_cfunction(murvdb_create), kFastKeywords | METH_STATIC, docs::kCreate},
    {"flush", murvdb_flush, METH_NOARGS, docs::kFlush},
    {"close", murvdb_close, METH_NOARGS, docs::kClose},
    {"__enter__", murvdb_enter, METH_NOARGS, docs::kEnter},
    {"__exit__", as_cfunction(murvdb_exit), kFastKeywords, docs::kExit},
    {"stats", murvdb_stats, METH_NOARGS, docs::kStats},
    {"schema", murvdb_schema, METH_NOARGS, docs::kSchema},
    {"define_joint", as_cfunction(murvdb_define_joint), kFastKeywords, docs::kDefineJoint},
    {"query", as_cfunction(murvdb_query_method), kFastKeywords, docs::kQuery},
    {"ingest", as_cfunction(murvdb_ingest_method), kFastKeywords, docs::kIngest},
    {"declare", as_cfunction(murvdb_declare_method), kFastKeywords, docs::kDeclare},
    {"ingest_records", as_cfunction(murvdb_ingest_records_method), kFastKeywords, docs::kIngestRecords},
    {"distribution", as_cfunction(murvdb_distribution_method), kFastKeywords, kDistributionDoc},
    {"slices", as_cfunction(murvdb_slices_method), kFastKeywords, kSlicesDoc},
    {"report", as_cfunction(murvdb_report_method), kFastKeywords, kReportDoc},
    {"merge", as_cfunction(murvdb_merge_method), kFastKeywords, docs::kMerge},
    {"apply", as_cfunction(murvdb_apply_method), kFastKeywords, docs::kApply},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot murvdb_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(murvdb_dealloc)},
    {Py_tp_methods, murvdb_methods},
    {Py_tp_doc, const_cast<char*>(docs::kMurvDB)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes MurvDB() raise TypeError, and the basic size covers the C++ members
// that follow the header.
PyType_Spec murvdb_spec = {
    "murv_engine.MurvDB",
    sizeof(MurvDBObject),
    0,
    kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    murvdb_slots,
};

}  // namespace

// Builds the frozen heap type; the module's exec slot calls this only while its stored type is
// still null.
PyTypeObject* new_murvdb_type() { return new_frozen_type(murvdb_spec); }

// The std::function lets bodies in other files run under a shared borrow and the open check
// without seeing MurvDBObject.
PyObject* with_database(PyObject* self, const std::function<PyObject*(murv::Database&)>& body) {
  return with_handle(self, BorrowKind::Shared, [&](MurvDBObject& handle) { return body(require_open(handle)); });
}

}  // namespace murv::python
