// Conversion of the schema keywords shared by MurvDB.ingest and
// MurvDB.declare (dimensions, variables, ignore, joints) into the engine's
// SchemaDeclaration. Malformed values raise TypeError or ValueError naming
// the function, the argument and the entry; conflicts with the stored
// schema are the engine's to find.
#pragma once

#include <Python.h>

#include "engine/murv.h"

namespace murv::python {

// Each argument is a borrowed reference, or nullptr / None when omitted.
//   dimensions: a sequence of str, or a dict str -> None or a dict with the
//               optional keys "granularity" (str or None) and
//               "source_column" (str);
//   variables:  a dict str -> "categorical", "continuous", or a dict with
//               "categories" (a sequence of str) and "allow_unknown" (bool),
//               or with "bins" (int) and "range" ([min, max] or "quantile");
//   ignore:     a sequence of str;
//   joints:     a sequence of pairs of str.
murv::SchemaDeclaration arg_declaration(const char* function, PyObject* dimensions, PyObject* variables,
                                          PyObject* ignore, PyObject* joints);

}  // namespace murv::python
