// The MurvDB class: one open database directory, bound to the thread that
// made it. Instances come only from the static methods open and create.
#pragma once

#include <Python.h>

#include <functional>

#include "engine/murv.h"

namespace murv::python {

// Returns a new reference to the class, or nullptr with an exception set.
PyTypeObject* new_murvdb_type();

// For method bodies that live in other files: runs `body` on the open
// database of `self` after the checks every method makes (receiver type, thread, a
// shared borrow held during the call, RuntimeError "database is closed").
// May throw like the bodies; callers run it under `guarded`.
PyObject* with_database(PyObject* self, const std::function<PyObject*(murv::Database&)>& body);

}  // namespace murv::python
