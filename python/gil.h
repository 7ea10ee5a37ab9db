// Running long engine calls without the interpreter lock, so other Python
// threads run meanwhile.
#pragma once

#include <Python.h>

#include <utility>

namespace murv::python {

// Releases the interpreter lock for the life of the object and retakes it on
// destruction, so an exception escaping the engine call is translated with
// the lock held. Code in between must not touch Python objects, except
// through with_gil.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // Runs `f` with the lock retaken (e.g. to check for Ctrl-C), then releases
  // it again, also when `f` throws.
  template <class F>
  decltype(auto) with_gil(F&& f) {
    PyEval_RestoreThread(saved_);
    struct Resave {
      PyThreadState*& saved;
      ~Resave() { saved = PyEval_SaveThread(); }
    } resave{saved_};
    return std::forward<F>(f)();
  }

 private:
  PyThreadState* saved_;
};

// Runs `f` (an engine call that touches no Python object) without the
// interpreter lock and returns its result.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease released;
  return std::forward<F>(f)();
}

}  // namespace murv::python
