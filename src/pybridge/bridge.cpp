/*
 * Makes a class by calling type() on a namespace of module, qualified name and optional docstring,
 * then offers it its pybind11 base's traverse.
 */
#include "pybridge/bridge.h"

namespace orbisk {

py::object new_heap_class(py::module_& module, const char* name, py::tuple bases, const char* doc) {
  py::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (doc) ns["__doc__"] = py::str(doc);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name), bases, ns);
  adopt_base_traverse(cls);
  return cls;
}

}  // namespace orbisk
