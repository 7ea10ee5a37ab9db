// MurvDB.distribution, MurvDB.slices and MurvDB.report: the counts behind
// the statements, as plain Python values, for users who plot or test what
// they see, and the HTML drift report (written by murv_engine.report).
//
// Each is a fast-call method with keywords. It matches and converts its
// arguments, then runs through with_database (murvdb.h), so the checks of
// every MurvDB method apply: receiver type, thread, a shared borrow held for
// the call, RuntimeError "database is closed".
#pragma once

#include <Python.h>

namespace murv::python {

PyObject* murvdb_distribution_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* murvdb_slices_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* murvdb_report_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kDistributionDoc[];
extern const char kSlicesDoc[];
extern const char kReportDoc[];

}  // namespace murv::python
