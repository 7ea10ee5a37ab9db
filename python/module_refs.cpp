/*
 * Keeps the one process-wide ModuleRefs instance and builds the frozen heap types behind the
 * module's classes.
 */
#include "python/module_refs.h"

namespace murv::python {

ModuleRefs& module_refs() {
  static ModuleRefs refs;
  return refs;
}

PyTypeObject* new_frozen_type(PyType_Spec& spec) {
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
#if PY_VERSION_HEX >= 0x030E0000
  // Freezing is compiled in only where PyType_Freeze exists; a failed freeze releases the new
  // type.
  if (PyType_Freeze(reinterpret_cast<PyTypeObject*>(type)) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
#endif
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace murv::python
