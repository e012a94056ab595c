// EventRegistry: named event functions registered as attributes of the class.
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.utils.event_registry";

// state: (the class register was called through, name)
py::object register_function(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  if (args.size() != 1 || !kwargs.empty()) raise(PyExc_TypeError, "_wrapper() takes exactly one argument (the function)");
  py::object func = args[0];
  int named = PyObject_IsTrue(st[1].ptr());
  if (named < 0) throw py::error_already_set();
  py::object attr_name = named ? py::object(st[1]) : func.attr("__name__");
  // A static method: read back through the class it is the plain function.
  py::object stored = py::reinterpret_steal<py::object>(PyStaticMethod_New(func.ptr()));
  if (!stored) throw py::error_already_set();
  if (PyObject_SetAttr(st[0].ptr(), attr_name.ptr(), stored.ptr()) != 0) throw py::error_already_set();
  return func;
}

py::object register_(py::object cls, py::object name) {
  return make_function(&register_function, py::make_tuple(cls, name), "EventRegistry.register.<locals>._wrapper",
                       kModule);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(event_registry, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Registry of named event functions.";
  ClassBuilder(m, "EventRegistry",
               "Registry of named event functions, kept as static methods of the class.\n\n"
               "    @EventRegistry.register()            # under its own name\n"
               "    def on_trade(event): ...\n"
               "    @EventRegistry.register('settle')     # under a given name\n"
               "    def on_settlement(event): ...\n"
               "    EventRegistry.settle(event)")
      .def_classmethod("register", &register_, py::arg("cls"), py::arg("name") = py::none())
      .finish();
}
