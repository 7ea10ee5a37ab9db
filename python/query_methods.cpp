#include "python/query_methods.h"

#include "python/errors.h"

namespace murv::python {

PyObject* murvdb_query(const ModuleRefs&, OpenState&, const std::string&) {
  return raise_murv_error("not implemented yet");
}

}  // namespace murv::python
