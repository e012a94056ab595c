#include "pybridge/inline.h"

#include "pybridge/fast.h"

#include <cstring>
#include <map>
#include <typeindex>
#include <vector>

namespace orbisk {
namespace inline_detail {

PyTypeObject*& type_slot(const std::type_info& type) {
  // One class per record type and extension module; guarded by the GIL.
  static auto* table = new std::map<std::type_index, PyTypeObject*>();
  return (*table)[std::type_index(type)];
}

void raise_wrong_type(PyObject* self, PyTypeObject* type) {
  raise(PyExc_TypeError, std::string("a '") + (type ? type->tp_name : "?") + "' object is required, not '" +
                             Py_TYPE(self)->tp_name + "'");
}

void raise_not_initialised(PyObject* self) {
  raise(PyExc_AttributeError, std::string("'") + Py_TYPE(self)->tp_name +
                                  "' object is not initialised: __init__() was not called");
}

py::object make_type(py::module_& module, const char* name, const char* doc, std::size_t size,
                     std::size_t dict_offset, std::size_t weaklist_offset, PyMemberDef* members,
                     PyGetSetDef* getsets, void* new_fn, void* init_fn, void* dealloc_fn, void* traverse_fn,
                     void* clear_fn) {
  // Kept for the process: the type points into them.
  std::string qualified = py::str(module.attr("__name__")).cast<std::string>() + "." + name;
  char* full_name = new char[qualified.size() + 1];
  std::strcpy(full_name, qualified.c_str());

  auto* own_members = new std::vector<PyMemberDef>();
  for (PyMemberDef* m = members; m && m->name; ++m) own_members->push_back(*m);
  own_members->push_back({"__dictoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(dict_offset), READONLY, nullptr});
  own_members->push_back(
      {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(weaklist_offset), READONLY, nullptr});
  own_members->push_back({nullptr, 0, 0, 0, nullptr});

  auto* own_getsets = new std::vector<PyGetSetDef>();
  for (PyGetSetDef* g = getsets; g && g->name; ++g) own_getsets->push_back(*g);
  own_getsets->push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
  own_getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  auto* slots = new std::vector<PyType_Slot>{
      {Py_tp_new, new_fn},
      {Py_tp_init, init_fn},
      {Py_tp_dealloc, dealloc_fn},
      {Py_tp_traverse, traverse_fn},
      {Py_tp_clear, clear_fn},
      {Py_tp_members, own_members->data()},
      {Py_tp_getset, own_getsets->data()},
  };
  if (doc) {
    char* own_doc = new char[std::strlen(doc) + 1];
    std::strcpy(own_doc, doc);
    slots->push_back({Py_tp_doc, own_doc});
  }
  slots->push_back({0, nullptr});
  auto* spec = new PyType_Spec{full_name, static_cast<int>(size), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots->data()};
  PyObject* type = PyType_FromSpec(spec);
  if (!type) throw py::error_already_set();
  py::object cls = py::reinterpret_steal<py::object>(type);
  guard_pickle_of(cls);
  module.attr(name) = cls;
  return cls;
}

}  // namespace inline_detail
}  // namespace orbisk
