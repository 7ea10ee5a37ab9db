/*
 * Builds the module's exception classes once, keeps them in the shared module refs, and turns C++
 * failures into Python exceptions of those classes. create_types fills each slot only while it is
 * empty, so add_error_types can run again and reuse the classes it made before. error_type_for
 * maps an ErrorCode to a class by its position in kByCode. raise_current_exception rethrows the
 * exception being handled and sorts it by type; engine errors go through raise_engine_error, which
 * raises first and then, for I/O errors, adds errno, strerror and filename to the instance already
 * set. Every raising helper returns nullptr, so an entry point can return its result directly.
 */
#include "python/errors.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "python/module_refs.h"
#include "python/py_ref.h"
#include "python/text.h"

namespace murv::python {

namespace {

// One exception class: its name in the module, its docstring, and the
// engine code raised as it (none for the base and the internal fault).
struct ErrorClass {
  const char* name;
  const char* doc;
};

constexpr ErrorClass kBase = {
    "murv_engine.MurvError",
    "Base class of every error the database reports.\n\n"
    "Catch it to handle any failure of a MurvDB call. An argument the engine\n"
    "cannot accept raises MurvError itself; the subclasses say what went\n"
    "wrong. The message (str(e)) is the engine's text, outermost context\n"
    "first.\n\n"
    "    >>> try:\n"
    "    ...     db.query(\"SHOW nothing\")\n"
    "    ... except murv_engine.MurvError as e:\n"
    "    ...     print(e)\n"};

// In ErrorCode order after InvalidArgument, which raises the base class.
constexpr ErrorClass kByCode[] = {
    {"murv_engine.MurvIOError",
     "The operating system refused a file operation.\n\n"
     "Also an OSError: `errno` holds the error number and `filename` the file\n"
     "the call was given when the message names it (else None). str(e) is the\n"
     "engine's message, e.g. 'open csv file data.csv: No such file or\n"
     "directory (os error 2)'.\n"},
    {"murv_engine.CorruptDatabaseError",
     "A stored file of the database is damaged or inconsistent.\n\n"
     "Nothing was changed; restore the database from a copy.\n"},
    {"murv_engine.SchemaError",
     "A definition conflicts with the database's schema, for example a joint\n"
     "of a name that is not a variable, or a column whose type changed.\n"},
    {"murv_engine.QueryError",
     "A statement that does not parse, or names a variable, dimension or\n"
     "value the database does not know.\n"},
    {"murv_engine.LockTimeout",
     "The database's write lock could not be taken: another process held it\n"
     "for longer than open's `timeout`, or this process already has the\n"
     "database open for writing.\n"},
    {"murv_engine.ReadOnlyError",
     "A write (ingest, define_joint, ...) through a handle opened read-only.\n"},
    {"murv_engine.NotFoundError",
     "A distribution, joint or file that does not exist.\n"},
    {"murv_engine.ThreadingError",
     "A handle was used from a thread other than the one that opened it, or\n"
     "in a process other than the one that opened it (a forked child): open\n"
     "the database again there.\n"},
};

constexpr size_t kCodeCount = sizeof(kByCode) / sizeof(kByCode[0]);
// Entries are found by code minus one (see error_type_for), so with InvalidArgument at 0 the
// table's length must equal the value of Threading; an ErrorCode added without a class fails the
// build here.
static_assert(kCodeCount == static_cast<size_t>(ErrorCode::Threading),
              "one exception class per ErrorCode after InvalidArgument");

// The short name after "murv_engine.".
const char* short_name(const char* qualified) { return std::strchr(qualified, '.') + 1; }

// Returns a new reference or nullptr with an exception set; `bases` may be one class or a tuple,
// and `dict` may be nullptr.
PyObject* new_error_class(const ErrorClass& c, PyObject* bases, PyObject* dict) {
  return PyErr_NewExceptionWithDoc(c.name, c.doc, bases, dict);
}

// MurvIOError derives from MurvError and OSError. It prints like every other
// MurvError (its message alone): OSError's own __str__ would rewrite it as
// "[Errno N] ..." once errno is set.
PyObject* new_io_error_class(PyObject* base) {
  PyRef bases = PyRef::steal(PyTuple_Pack(2, base, PyExc_OSError));
  PyRef dict = PyRef::steal(PyDict_New());
  // On either allocation failure the exception stays set and PyRef releases whatever was made.
  if (!bases || !dict) return nullptr;
  // Storing BaseException.__str__ in the new class's own dict means attribute lookup finds it
  // before OSError's __str__.
  PyRef plain_str = PyRef::steal(PyObject_GetAttrString(PyExc_BaseException, "__str__"));
  if (!plain_str || PyDict_SetItemString(dict.get(), "__str__", plain_str.get()) < 0) return nullptr;
  return new_error_class(kByCode[0], bases.get(), dict.get());
}

bool create_types(ModuleRefs& refs) {
  // A failure partway leaves the classes already made in refs, so a later call creates only the
  // missing ones.
  if (refs.murv_error == nullptr) {
    refs.murv_error = new_error_class(kBase, PyExc_Exception, nullptr);
    if (refs.murv_error == nullptr) return false;
  }
  for (size_t i = 0; i < kCodeCount; ++i) {
    if (refs.error_by_code[i] != nullptr) continue;
    // Only index 0, the I/O entry, needs two bases; every other subclass has MurvError as its
    // single base.
    refs.error_by_code[i] =
        i == 0 ? new_io_error_class(refs.murv_error) : new_error_class(kByCode[i], refs.murv_error, nullptr);
    if (refs.error_by_code[i] == nullptr) return false;
  }
  if (refs.internal_fault == nullptr) {
    // Kept in refs only: add_error_types never adds it to the module, so Python code reaches it
    // only when it is raised.
    refs.internal_fault = PyErr_NewExceptionWithDoc(
        "murv_engine.InternalFault",
        "A broken invariant inside the engine (a bug). Derives from BaseException\n"
        "so that `except Exception` does not hide it; please report it.\n",
        PyExc_BaseException, nullptr);
    if (refs.internal_fault == nullptr) return false;
  }
  return true;
}

// Creates an instance of `type` with `message` as its only argument and
// raises it; returns the instance (borrowed from the raised error) so the
// caller can add attributes, or nullptr.
PyObject* raise_with_text(PyObject* type, std::string_view message) {
  // An exception already pending is kept; otherwise SystemError is raised.
  if (type == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "murv_engine exception classes are missing");
    return nullptr;
  }
  PyRef text = PyRef::steal(text_to_str(message));
  if (!text) return nullptr;
  // Building the instance first makes the raised value a real instance whose args are (message,),
  // which add_os_details later fetches to set attributes on.
  PyRef instance = PyRef::steal(PyObject_CallOneArg(type, text.get()));
  if (!instance) return nullptr;
  PyErr_SetObject(type, instance.get());
  return nullptr;
}

// The file an I/O message names: the subject path as it appears in the
// message, extended to the end of the word it starts ("db" in "open file
// db/meta.edb: ..." gives "db/meta.edb"). Empty when the message does not
// name it.
std::string filename_in(const std::string& message, const ErrorSubject& subject) {
  // Only the first occurrence of the path counts; for path "db" and message "read db/x" with no
  // later ": ", the name runs to the end, giving "db/x".
  if (subject.path == nullptr || subject.path->empty()) return {};
  const std::string path = subject.path->string();
  const size_t at = message.find(path);
  if (at == std::string::npos) return {};
  size_t end = message.find(": ", at + path.size());
  if (end == std::string::npos) end = message.size();
  return message.substr(at, end - at);
}

// Sets errno, strerror and filename on the MurvIOError being raised.
void add_os_details(const EngineError& e, const ErrorSubject& subject) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Taking the pending exception out lets the attribute calls run, and lets their own errors be
  // cleared without losing it; PyErr_Restore puts it back.
  PyErr_Fetch(&type, &value, &traceback);
  if (value != nullptr) {
    // A zero errno means the engine had no OS number, so errno and strerror are left unset.
    if (e.os_errno() != 0) {
      PyRef number = PyRef::steal(PyLong_FromLong(e.os_errno()));
      // surrogateescape keeps bytes of the locale text that do not decode, instead of failing.
      PyRef text = PyRef::steal(PyUnicode_DecodeLocale(std::strerror(e.os_errno()), "surrogateescape"));
      if (number) PyObject_SetAttrString(value, "errno", number.get());
      if (text) PyObject_SetAttrString(value, "strerror", text.get());
    }
    const std::string filename = filename_in(e.full(), subject);
    if (!filename.empty()) {
      PyRef name = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(filename.data(), filename.size()));
      if (name) PyObject_SetAttrString(value, "filename", name.get());
    }
    PyErr_Clear();  // a failed attribute still leaves the error itself intact
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* raise_engine_error(const EngineError& e, const ErrorSubject& subject) {
  raise_error(e.code(), e.full());
  // add_os_details edits whatever exception is pending, so it runs only after raise_error and only
  // when one is set.
  if (e.code() == ErrorCode::Io && PyErr_Occurred()) add_os_details(e, subject);
  return nullptr;
}

}  // namespace

int add_error_types(PyObject* module) {
  ModuleRefs& refs = module_refs();
  if (!create_types(refs)) return -1;
  // PyModule_AddObjectRef takes its own reference; refs keeps its reference for error_type_for.
  if (PyModule_AddObjectRef(module, short_name(kBase.name), refs.murv_error) < 0) return -1;
  for (size_t i = 0; i < kCodeCount; ++i) {
    if (PyModule_AddObjectRef(module, short_name(kByCode[i].name), refs.error_by_code[i]) < 0) return -1;
  }
  return 0;
}

PyObject* error_type_for(ErrorCode code) {
  ModuleRefs& refs = module_refs();
  const size_t index = static_cast<size_t>(code);
  // Code 1 (Io) gives error_by_code[0], MurvIOError; code 0 and any value past the table fall back
  // to MurvError.
  if (index == 0 || index > kCodeCount) return refs.murv_error;
  return refs.error_by_code[index - 1];
}

void throw_python_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  // The exception is set before the throw, so guarded's handler only has to return nullptr.
  throw PythonErrorSet{};
}

PyObject* raise_murv_error(std::string_view message) { return raise_with_text(module_refs().murv_error, message); }

PyObject* raise_error(ErrorCode code, std::string_view message) {
  return raise_with_text(error_type_for(code), message);
}

PyObject* raise_internal_fault(std::string_view message) {
  return raise_with_text(module_refs().internal_fault, message);
}

PyObject* raise_current_exception(ErrorSubject subject) noexcept {
  try {
    // A bare rethrow with no exception being handled calls std::terminate, hence the rule to call
    // this only inside a catch block.
    throw;
  } catch (const PythonErrorSet&) {
    // A helper that threw this without setting an exception would otherwise make the entry point
    // return nullptr with no error set.
    if (!PyErr_Occurred()) raise_internal_fault("a failure was reported without a Python exception");
  } catch (const EngineError& e) {
    raise_engine_error(e, subject);
  } catch (const core::MurvError& e) {
    // Wrapping it in EngineError sends it through the same code lookup and I/O details.
    raise_engine_error(EngineError(e), subject);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::out_of_range& e) {
    // std::out_of_range derives from std::exception, so this handler must come before the generic
    // one.
    raise_error(ErrorCode::Corruption, std::string("damaged data: index out of range (") + e.what() + ")");
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  return nullptr;
}

void clear_conversion_error() {
  if (!PyErr_Occurred()) return;
  // These three only say the value does not convert, and the caller goes on to its next conversion
  // rule.
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return;
  }
  // Anything else, such as KeyboardInterrupt, stays set and ends the call.
  throw PythonErrorSet{};
}

}  // namespace murv::python
