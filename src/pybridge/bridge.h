// Transitional: the kit's old umbrella header.  New code includes the kit's
// headers (object.h, args.h, module.h, members.h, classes.h, ...) directly; the
// names below go once the last module is ported.
#pragma once

#include <string>
#include <utility>

#include "pybridge/classes.h"
#include "pybridge/frames.h"
#include "pybridge/module.h"
#include "pybridge/object.h"

namespace orbisk {

// An interned text kept for the process (the kit's Name does this at the point of use).
inline PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;
}
inline void set(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// Modules written with PYBIND11_MODULE call it first thing (ORBISK_MODULE does it).
void guard_old_pickle_protocols();

inline py::object bind_as_method(py::handle fn) { return ClassBuilder::bind_as_method(fn); }
py::object new_heap_class(py::module_& module, const char* name, py::tuple bases, const char* doc);
inline void adopt_base_traverse(py::handle cls) { typed_detail::adopt_base_traverse(cls); }

template <typename Init>
py::object make_engine_class(py::module_& module, const char* name, py::handle engine_base, py::handle core,
                             Init&& init, const char* doc = nullptr) {
  py::object cls = new_heap_class(module, name, py::make_tuple(engine_base, core), doc);
  py::cpp_function fn(std::forward<Init>(init), py::name("init"));
  cls.attr("__init__") = bind_as_method(fn);
  module.attr(name) = cls;
  return cls;
}

}  // namespace orbisk
