// The MurvDB class: one open database directory, bound to the thread that
// made it. Instances come only from the static methods open and create.
#pragma once

#include <Python.h>

namespace murv::python {

// Returns a new reference to the class, or nullptr with an exception set.
PyTypeObject* new_murvdb_type();

}  // namespace murv::python
