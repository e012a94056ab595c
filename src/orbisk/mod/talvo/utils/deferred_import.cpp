// DeferredImport: stands for a module, or an object inside one, named by a
// dotted path, and imports it at first use.
#include <pythread.h>

#include <cstdint>

#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

const ModuleGlobal deferred_import("orbisk.mod.talvo.utils.deferred_import", "DeferredImport");
const Imported builtins_mod("builtins");

const Signature kInit("__init__", {"module_path"});
const Signature kGetattr("__getattr__", {"func_name"});
const Signature kCall("__call__", {"*args", "**kwargs"});

py::object plain_attr(py::handle obj, const Name& name) {
  // Past __getattr__: a missing field of our own must not turn into a delegated lookup.
  return steal(PyObject_GenericGetAttr(obj.ptr(), name.ptr()));
}

// Import the first part, walk the rest as attributes, remember the result for
// the process (always in DeferredImport's own table, also for subclasses).
py::object resolve(py::handle self) {
  py::object path = plain_attr(self, ORBISK_NAME("module_path"));
  py::object registry = get(deferred_import(), ORBISK_NAME("IMPORTED_MODULE"));
  // One lookup on a hit, as `registry[path]` after `path in registry` would find it.
  if (PyDict_CheckExact(registry.ptr())) {
    if (PyObject* hit = PyDict_GetItemWithError(registry.ptr(), path.ptr())) {
      return borrow(hit);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (contains(registry, path)) {
    return item(registry, path);
  }
  py::list parts = call_method(path, ORBISK_NAME("split"), ORBISK_NAME("."));
  // The built-in __import__ as it is now: a replaced one (an import hook) is honoured.
  py::object obj = call(get(builtins_mod(), ORBISK_NAME("__import__")), parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) obj = get(obj, parts[i]);
  if (PyObject_SetItem(registry.ptr(), path.ptr(), obj.ptr()) != 0) throw py::error_already_set();
  return obj;
}

// An AttributeError of the `module` property makes the interpreter fall back to
// __getattr__("module").  The failed resolution is kept here, per thread, so
// that the fallback re-raises it instead of importing again: thread id ->
// (the object's identity, its error).
const Kept g_failed([] { return py::dict(); });

py::object thread_key() { return py::int_(PyThread_get_thread_ident()); }
py::object identity(py::handle obj) { return py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())); }

py::object module_get(py::handle self) {
  if (PyDict_DelItem(g_failed().ptr(), thread_key().ptr()) != 0) PyErr_Clear();
  try {
    return resolve(self);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError)) {
      py::object entry = py::make_tuple(identity(self), exception_of(e));
      put(g_failed(), thread_key(), entry);
    }
    throw;
  }
}

py::object deferred_getattr(py::handle self, FastArgs a) {
  py::handle name;
  kGetattr.bind(a, &name);
  if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "module") == 0) {
    py::object key = thread_key();
    PyObject* failed = PyDict_GetItemWithError(g_failed().ptr(), key.ptr());
    if (!failed && PyErr_Occurred()) throw py::error_already_set();
    if (failed) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(failed);
      if (PyDict_DelItem(g_failed().ptr(), key.ptr()) != 0) throw py::error_already_set();
      if (equals(entry[0], identity(self))) raise_instance(entry[1]);
    }
    return resolve(self);
  }
  return get(resolve(self), name);
}

py::object deferred_init(py::handle self, FastArgs a) {
  py::handle path;
  kInit.bind(a, &path);
  set(self, ORBISK_NAME("module_path"), path);
  return py::none();
}

// Every argument goes to the resolved object as it came: the table takes any
// call, so there is nothing to bind.
py::object deferred_call(py::handle self, FastArgs a) {
  py::object target = resolve(self);
  return steal(PyObject_Vectorcall(target.ptr(), a.args, a.nargs, a.kwnames));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(deferred_import, m) {
  using namespace orbisk;
  m.doc() = "Deferred import of a module or of an object inside a module.";
  ClassBuilder(m, "DeferredImport",
               "Stands for the module or object named by a dotted path and imports it at first\n"
               "use: attribute reads it lacks itself, and calls, go to the imported object.\n\n"
               "    np = DeferredImport('numpy')\n"
               "    np.arange(3)          # numpy is imported here")
      .attr("IMPORTED_MODULE", py::dict())
      .method<deferred_init>(kInit)
      .property<module_get>("module")
      .method<deferred_getattr>(kGetattr)
      .method<deferred_call>(kCall)
      .finish();
}
