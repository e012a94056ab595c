#include "pybridge/classes.h"

#include <cstring>
#include <map>
#include <typeindex>

#include "pybridge/internals.h"

namespace orbisk {

// ---------------------------------------------------------------------------
// ClassBuilder

ClassBuilder::ClassBuilder(py::module_& module, const char* name, const char* doc, py::tuple bases)
    : module_(module), name_(name), bases_(std::move(bases)) {
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = py::str(name);
  ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

const char* ClassBuilder::method_name(const char* name) {
  return std::strcmp(name, "__init__") == 0 ? "init" : name;
}

py::object ClassBuilder::bind_as_method(py::handle fn) {
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object ClassBuilder::as_classmethod(py::handle fn) {
  PyObject* cm = PyClassMethod_New(fn.ptr());
  if (!cm) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(cm);
}

py::object ClassBuilder::as_property(py::handle fget) {
  PyObject* prop = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr());
  if (!prop) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(prop);
}

py::object ClassBuilder::finish() {
  py::object meta = meta_ ? meta_ : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = meta(py::str(name_), bases_, ns_);
  typed_detail::adopt_base_traverse(cls);
  for (auto& add : after_) add(cls);
  // An abstract base class learns what the members added since define.
  if (!after_.empty() && has(cls, ORBISK_NAME("__abstractmethods__"))) {
    static const Imported update("abc", "update_abstractmethods");
    update.call(cls);
  }
  if (listed_) module_.attr(name_.c_str()) = cls;
  return cls;
}

// ---------------------------------------------------------------------------
// Typed cores

namespace typed_detail {

PyTypeObject*& type_slot(const std::type_info& type) {
  // One class per record type and extension module; guarded by the GIL.
  static auto* table = new std::map<std::type_index, PyTypeObject*>();
  return (*table)[std::type_index(type)];
}

void raise_wrong_type(PyObject* self, PyTypeObject* type) {
  raise(PyExc_TypeError, std::string("a '") + (type ? type->tp_name : "?") + "' object is required, not '" +
                             Py_TYPE(self)->tp_name + "'");
}

py::object make_type(py::module_& module, const char* name, const char* doc, std::size_t size,
                     std::size_t dict_offset, std::size_t weaklist_offset, std::vector<PyType_Slot> slots,
                     PyMemberDef* members, PyGetSetDef* getsets, bool made_in_cpp) {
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
  auto* all = new std::vector<PyType_Slot>(std::move(slots));
  all->push_back({Py_tp_members, own_members->data()});
  all->push_back({Py_tp_getset, own_getsets->data()});
  if (doc) {
    char* own_doc = new char[std::strlen(doc) + 1];
    std::strcpy(own_doc, doc);
    all->push_back({Py_tp_doc, own_doc});
  }
  all->push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  flags |= made_in_cpp ? Py_TPFLAGS_DISALLOW_INSTANTIATION : Py_TPFLAGS_BASETYPE;
  auto* spec = new PyType_Spec{full_name, static_cast<int>(size), 0, flags, all->data()};
  PyObject* type = PyType_FromSpec(spec);
  if (!type) throw py::error_already_set();
  py::object cls = py::reinterpret_steal<py::object>(type);
  guard_pickle_of(cls);
  if (made_in_cpp) {
    keep(cls);  // no module name holds it: the records' class lives for the process
  } else {
    module.attr(name) = cls;
  }
  return cls;
}

void add_field(py::handle cls, const char* name, getter get, setter set, const char* doc) {
  // Kept for the process, as the descriptor is.
  char* kept = new char[std::strlen(name) + 1];
  std::strcpy(kept, name);
  members_detail::add_getset(cls, name, get, set, doc, kept);
}

void require_typed(py::handle cls, PyTypeObject* core, const char* member) {
  if (!core || !PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), core)) {
    raise(PyExc_TypeError, std::string("field '") + member + "' needs the class of its typed core");
  }
}

void add_field_property(py::handle cls, const char* name, PyCFunction fget, const char* doc) {
  members_detail::add_property(cls, name, fget, py::object(), doc, py::handle());
}

py::object generic_getattr(py::handle self, py::handle name) {
  PyObject* r = PyObject_GenericGetAttr(self.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void adopt_base_traverse(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyTypeObject* base = type->tp_base;
  if (!base || !PyType_HasFeature(base, Py_TPFLAGS_HAVE_GC) || base->tp_traverse == nullptr) return;
  if (!internals::is_pybind11_class(base)) return;
  bool base_has_dict = base->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
  base_has_dict = base_has_dict || PyType_HasFeature(base, Py_TPFLAGS_MANAGED_DICT);
#endif
  // Only a class that added nothing to traverse itself (no __slots__) and whose
  // dictionary the base already visits.
  if (!base_has_dict || type->tp_itemsize != 0 || type->tp_basicsize != base->tp_basicsize) return;
  type->tp_traverse = base->tp_traverse;
}

}  // namespace typed_detail
}  // namespace orbisk
