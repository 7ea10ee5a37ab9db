// Placeholder module; the handle classes arrive with the Python layer.
#include <Python.h>

static PyModuleDef_Slot murv_slots[] = {
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr}};

static PyModuleDef murv_module = {PyModuleDef_HEAD_INIT, "murv_engine", "", 0, nullptr, murv_slots,
                                  nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_murv_engine(void) { return PyModuleDef_Init(&murv_module); }
