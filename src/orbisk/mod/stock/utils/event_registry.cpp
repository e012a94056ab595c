// EventRegistry: named event functions registered as attributes of the class.
#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.utils.event_registry";

const Signature kWrapper("_wrapper", {"func"});
const Signature kRegister("register", {"name=None"});

// state: (the class register was called through, name)
py::object register_function(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::handle func;
  kWrapper.bind(args.ptr(), kwargs.ptr(), &func);
  py::object attr_name = truthy(st[1]) ? py::object(st[1]) : get(func, ORBISK_NAME("__name__"));
  // A static method: read back through the class it is the plain function.
  py::object stored = steal(PyStaticMethod_New(func.ptr()));
  if (PyObject_SetAttr(st[0].ptr(), attr_name.ptr(), stored.ptr()) != 0) throw py::error_already_set();
  return borrow(func);
}

py::object register_(py::handle cls, FastArgs a) {
  py::handle name;
  kRegister.bind(a, &name);
  return make_function(&register_function, py::make_tuple(cls, name), "EventRegistry.register.<locals>._wrapper",
                       kModule, nullptr, &kWrapper);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(event_registry, m) {
  using namespace orbisk;
  m.doc() = "Registry of named event functions.";
  ClassBuilder(m, "EventRegistry",
               "Registry of named event functions, kept as static methods of the class.\n\n"
               "    @EventRegistry.register()            # under its own name\n"
               "    def on_trade(event): ...\n"
               "    @EventRegistry.register('settle')     # under a given name\n"
               "    def on_settlement(event): ...\n"
               "    EventRegistry.settle(event)")
      .classmethod<register_>(kRegister)
      .finish();
}
