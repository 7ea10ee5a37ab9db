#include "python/ingest_methods.h"

#include "python/errors.h"

namespace murv::python {

PyObject* murvdb_ingest(const ModuleRefs&, OpenState&, const IngestArgs&) {
  return raise_murv_error("not implemented yet");
}

PyObject* murvdb_ingest_records(const ModuleRefs&, OpenState&, PyObject*) {
  return raise_murv_error("not implemented yet");
}

}  // namespace murv::python
