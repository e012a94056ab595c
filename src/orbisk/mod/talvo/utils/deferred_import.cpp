// DeferredImport: stands for a module, or an object inside one, named by a
// dotted path, and imports it at first use.
#include "pybridge/bridge.h"
#include "pybridge/fast.h"
#include "pybridge/descriptors.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.deferred_import";
ModuleGlobal deferred_import(kModule, "DeferredImport");
Imported builtins_mod("builtins");

py::object plain_attr(py::handle obj, const Name& name) {
  // Past __getattr__: a missing field of our own must not turn into a delegated lookup.
  PyObject* v = PyObject_GenericGetAttr(obj.ptr(), name.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Import the first part, walk the rest as attributes, remember the result for
// the process (always in DeferredImport's own table, also for subclasses).
py::object resolve(py::handle self) {
  py::object path = plain_attr(self, ORBISK_NAME("module_path"));
  py::object registry = get(deferred_import(), ORBISK_NAME("IMPORTED_MODULE"));
  // One lookup on a hit, as `registry[path]` after `path in registry` would find it.
  if (PyDict_CheckExact(registry.ptr())) {
    if (PyObject* hit = PyDict_GetItemWithError(registry.ptr(), path.ptr())) {
      return py::reinterpret_borrow<py::object>(hit);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (contains(registry, path)) {
    return registry[path];
  }
  py::list parts = path.attr("split")(".");
  // The built-in __import__ as it is now: a replaced one (an import hook) is honoured.
  py::object obj = builtins_mod().attr("__import__")(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) obj = py::getattr(obj, parts[i]);
  registry[path] = obj;
  return obj;
}

// An AttributeError of the `module` property makes the interpreter fall back to
// __getattr__("module").  The failed resolution is kept here so that the
// fallback re-raises it instead of importing again.
struct FailedResolution {
  PyObject* owner = nullptr;  // identity only
  PyObject* error = nullptr;  // strong
  void clear() {
    owner = nullptr;
    Py_CLEAR(error);
  }
};
thread_local FailedResolution t_failed;

py::object module_get(py::object self) {
  t_failed.clear();
  try {
    return resolve(self);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError)) {
      t_failed.owner = self.ptr();
      t_failed.error = e.value().inc_ref().ptr();
    }
    throw;
  }
}

py::object deferred_getattr(py::object self, py::str name) {
  if (name.equal(py::str("module"))) {
    if (t_failed.owner == self.ptr() && t_failed.error) {
      PyObject* error = t_failed.error;
      t_failed.error = nullptr;
      t_failed.owner = nullptr;
      PyObject* tb = PyException_GetTraceback(error);
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
      Py_INCREF(type);
      PyErr_Restore(type, error, tb);
      throw py::error_already_set();
    }
    return resolve(self);
  }
  return py::getattr(resolve(self), name);
}

void init(py::object self, py::object module_path) { py::setattr(self, "module_path", module_path); }

py::object deferred_call(py::object self, py::args args, py::kwargs kwargs) {
  PyObject* r = PyObject_Call(resolve(self).ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(deferred_import, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Deferred import of a module or of an object inside a module.";
  ClassBuilder(m, "DeferredImport",
               "Stands for the module or object named by a dotted path and imports it at first\n"
               "use: attribute reads it lacks itself, and calls, go to the imported object.\n\n"
               "    np = DeferredImport('numpy')\n"
               "    np.arange(3)          # numpy is imported here")
      .attr("IMPORTED_MODULE", py::dict())
      .def("__init__", &init, py::arg("self"), py::arg("module_path"))
      .def_property_readonly("module", &module_get)
      .def("__getattr__", &deferred_getattr, py::arg("self"), py::arg("func_name"))
      .def("__call__", &deferred_call)
      .finish();
}
