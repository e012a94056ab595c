/*
 * Makes Python classes in two ways. ClassBuilder gathers a namespace and a list of later
 * additions, and finish() turns them into a class through the metaclass, signs it, applies the
 * additions and publishes it last. For typed cores, make_type turns a slot table into a heap type
 * whose tables stay allocated for the process, and type_slot maps each C++ record type to its
 * class, which the inline readers check against. Both ways share the signing helpers, and the
 * attribute hook reproduces the interpreter's __getattr__ protocol.
 */
#include "pybridge/classes.h"

#include <cstring>
#include <map>
#include <typeindex>

#include "pybridge/functions.h"
#include "pybridge/internals.h"

namespace orbisk {

// ---------------------------------------------------------------------------
// ClassBuilder

ClassBuilder::ClassBuilder(py::module_& module, const char* name, const char* doc, py::tuple bases)
    : module_(module), name_(name), bases_(std::move(bases)) {
  // Set here because shown() and function() read __module__ back from the namespace for each
  // member.
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = py::str(name);
  ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

const char* ClassBuilder::method_name(const char* name) {
  return std::strcmp(name, "__init__") == 0 ? "init" : name;
}

py::object ClassBuilder::shown(const py::cpp_function& fn, const char* name) const {
  return members_detail::shown_as_def(fn, name_ + "." + name, ns_["__module__"]);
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

namespace {

// What the interpreter does with a class's __getattr__ or __getattribute__:
// bind it to `self` and call it with the name.  A method descriptor takes `self`
// first instead, without a bound object.
PyObject* call_attribute(PyObject* self, PyObject* attr, PyObject* name) {
  if (PyType_HasFeature(Py_TYPE(attr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    PyObject* args[] = {self, name};
    return PyObject_Vectorcall(attr, args, 2, nullptr);
  }
  descrgetfunc bind = Py_TYPE(attr)->tp_descr_get;
  // An attribute whose type has no __get__, such as a callable instance, is called with the name
  // alone and never sees `self`.
  if (!bind) return PyObject_CallOneArg(attr, name);
  PyObject* bound = bind(attr, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (!bound) return nullptr;
  PyObject* r = PyObject_CallOneArg(bound, name);
  Py_DECREF(bound);
  return r;
}

py::object found(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Takes a reference of its own, so the attribute survives if the code it runs replaces it on the
// class. A miss gives an empty object.
py::object class_member(PyTypeObject* type, const Name& name) {
  return py::reinterpret_borrow<py::object>(internals::class_lookup(type, name.ptr()));
}

py::object getattr_hook_body(PyObject* self, PyObject* name) {
  // Compared by identity below: a class that finds this very object has no __getattribute__ of its
  // own, and the generic lookup can stand in for it.
  static PyObject* const object_getattribute =
      internals::class_lookup(&PyBaseObject_Type, ORBISK_NAME("__getattribute__").ptr());
  PyTypeObject* type = Py_TYPE(self);
  py::object getattr = class_member(type, ORBISK_NAME("__getattr__"));
  py::object getattribute = class_member(type, ORBISK_NAME("__getattribute__"));
  bool generic = !getattribute || getattribute.ptr() == object_getattribute;
  if (!getattr) {
    // __getattr__ deleted behind the interpreter's back: plain lookup.
    return found(generic ? PyObject_GenericGetAttr(self, name) : call_attribute(self, getattribute.ptr(), name));
  }
  if (generic) {
    if (PyObject* r = internals::generic_attr_optional(self, name)) return py::reinterpret_steal<py::object>(r);
  } else {
    if (PyObject* r = call_attribute(self, getattribute.ptr(), name)) return py::reinterpret_steal<py::object>(r);
    // Only an AttributeError leads on to __getattr__, and it is cleared before that call; any
    // other exception reaches the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return found(call_attribute(self, getattr.ptr(), name));
}

PyObject* getattr_hook(PyObject* self, PyObject* name) noexcept {
  return guarded([&] { return getattr_hook_body(self, name); });
}

}  // namespace

void ClassBuilder::install_getattr_hook(py::handle cls) {
  // Setting __getattr__ gave the class the interpreter's hook; a later change of
  // __getattr__ or __getattribute__ on the class puts that back.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Must run after __getattr__ is set on the class, since that assignment recomputes the slot and
  // would overwrite this one.
  type->tp_getattro = &getattr_hook;
  // The slot was written directly, so the interpreter has to be told: this drops the class's
  // version tag, and with it lookups cached under the old slot, PropertyRead's included.
  PyType_Modified(type);
}

py::object ClassBuilder::finish() {
  py::object meta = meta_ ? meta_ : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // The members in after_ do not exist yet, so a base's __init_subclass__ does not see them and
  // their __set_name__ is not called.
  py::object cls = meta(py::str(name_), bases_, ns_);
  typed_detail::adopt_base_traverse(cls);
  // Looked up in the body, not on the class, so that neither an inherited __init__ nor one still
  // waiting in after_ counts.
  PyObject* init = PyDict_GetItemString(ns_.ptr(), "__init__");
  if (init) typed_detail::sign_class_from_init(cls, init);
  // Entries made by method() and its like captured their Signature by reference, so those tables
  // must still be alive here.
  for (auto& add : after_) add(cls);
  // Without an __init__ in the body, a __new__ of its own (a static method taking
  // the class first) says what the class takes.
  PyObject* made = init ? nullptr : PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "__new__");
  if (made && PyObject_TypeCheck(made, &PyStaticMethod_Type)) {
    // The function under the static method has the class as its first parameter, which is cut just
    // as `self` would be.
    typed_detail::sign_class_from_init(cls, get(made, ORBISK_NAME("__func__")));
  }
  // An abstract base class learns what the members added since define.
  if (!after_.empty() && has(cls, ORBISK_NAME("__abstractmethods__"))) {
    // ABCMeta worked out the abstract names when the class was made; a name implemented only in
    // after_ would otherwise still block instantiation.
    static const Imported update("abc", "update_abstractmethods");
    update.call(cls);
  }
  // Done last, so a throw above leaves no half-built class on the module.
  if (listed_) module_.attr(name_.c_str()) = cls;
  return cls;
}

// ---------------------------------------------------------------------------
// Typed cores

namespace typed_detail {

// The first use of a type creates a null slot. type_ref<T> keeps the slot's address, which stays
// valid because map nodes do not move as others are added and the table is never freed.
PyTypeObject*& type_slot(const std::type_info& type) {
  // One class per record type and extension module; guarded by the GIL.
  static auto* table = new std::map<std::type_index, PyTypeObject*>();
  return (*table)[std::type_index(type)];
}

// `type` is null until TypedClass::finish has run; the message then reads "a '?' object is
// required, not 'int'".
void raise_wrong_type(PyObject* self, PyTypeObject* type) {
  raise(PyExc_TypeError, std::string("a '") + (type ? type->tp_name : "?") + "' object is required, not '" +
                             Py_TYPE(self)->tp_name + "'");
}

py::object make_type(py::module_& module, const char* name, const char* doc, std::size_t size,
                     std::size_t dict_offset, std::size_t weaklist_offset, std::vector<PyType_Slot> slots,
                     bool made_in_cpp) {
  // Kept for the process: the type points into them.
  std::string qualified = py::str(module.attr("__name__")).cast<std::string>() + "." + name;
  char* full_name = new char[qualified.size() + 1];
  std::strcpy(full_name, qualified.c_str());
  auto* own_members = new std::vector<PyMemberDef>();
  // These two specially named members are how a type spec states the offsets. With the usual
  // 16-byte object head of a 64-bit build, `dict` is at 16 and `weakrefs` at 24.
  own_members->push_back({"__dictoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(dict_offset), READONLY, nullptr});
  own_members->push_back(
      {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(weaklist_offset), READONLY, nullptr});
  own_members->push_back({nullptr, 0, 0, 0, nullptr});
  auto* own_getsets = new std::vector<PyGetSetDef>();
  own_getsets->push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
  own_getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  auto* all = new std::vector<PyType_Slot>(std::move(slots));
  // data() is taken only after the last push_back on each vector, since growing one would move its
  // storage and leave the type with a stale pointer.
  all->push_back({Py_tp_members, own_members->data()});
  all->push_back({Py_tp_getset, own_getsets->data()});
  if (doc) {
    char* own_doc = new char[std::strlen(doc) + 1];
    std::strcpy(own_doc, doc);
    all->push_back({Py_tp_doc, own_doc});
  }
  all->push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  // new_inline calls tp_new<T> directly, so the flag that stops Python from calling the class does
  // not stop the module.
  flags |= made_in_cpp ? Py_TPFLAGS_DISALLOW_INSTANTIATION : Py_TPFLAGS_BASETYPE;
  auto* spec = new PyType_Spec{full_name, static_cast<int>(size), 0, flags, all->data()};
  PyObject* type = PyType_FromSpec(spec);
  if (!type) throw py::error_already_set();
  py::object cls = py::reinterpret_steal<py::object>(type);
  guard_pickle_of(cls);
  // The type slot holds the class as a bare pointer, so something else has to own it.
  if (made_in_cpp) {
    keep(cls);  // no module name holds it: the records' class lives for the process
  } else {
    module.attr(name) = cls;
  }
  return cls;
}

// The name is copied because field_get formats it into the AttributeError for an empty field, long
// after the caller's text may be gone.
void add_field(py::handle cls, const char* name, getter get, setter set, const char* doc) {
  // Kept for the process, as the descriptor is.
  char* kept = new char[std::strlen(name) + 1];
  std::strcpy(kept, name);
  members_detail::add_getset(cls, name, get, set, doc, kept);
}

void require_typed(py::handle cls, PyTypeObject* core, const char* member) {
  // field_get casts `self` with no check beyond the descriptor's, so a field on an unrelated class
  // would read memory that is no record. A null `core` means the field was added before finish().
  if (!core || !PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), core)) {
    raise(PyExc_TypeError, std::string("field '") + member + "' needs the class of its typed core");
  }
}

void add_field_property(py::handle cls, const char* name, PyCFunction fget, const char* doc) {
  members_detail::add_property(cls, name, fget, py::object(), doc, py::handle());
}

// Does not go through the type's tp_getattro, so a getattr slot body can call it without entering
// itself again.
py::object generic_getattr(py::handle self, py::handle name) {
  PyObject* r = PyObject_GenericGetAttr(self.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void sign_class(py::handle cls, const std::string& parameters) {
  internals::set_class_text_signature(reinterpret_cast<PyTypeObject*>(cls.ptr()), parameters);
}

void sign_class_from_init(py::handle cls, py::handle init) {
  PyObject* fn = init.ptr();
  // An instancemethod wrapper is taken off first, to read the signature of the function inside.
  if (PyInstanceMethod_Check(fn)) fn = PyInstanceMethod_GET_FUNCTION(fn);
  py::object text = get_optional(fn, ORBISK_NAME("__text_signature__"));
  if (!text || !PyUnicode_Check(text.ptr())) return;
  std::string params = text.cast<std::string>();
  // "(self, a, b=None)" or "($self, a)": the instance is not the caller's.
  std::size_t open = params.find('('), cut = params.find_first_of(",)", open);
  // Leaves the class unsigned when the text has no parameter list or, as in "()", no first
  // parameter to cut.
  if (open == std::string::npos || cut == std::string::npos || cut == open + 1) return;
  // In "(self, a, b=None)" the cut is at index 5 and the result is "(a, b=None)". For "(self)" the
  // closing bracket is kept, which gives "()".
  std::string rest = params[cut] == ',' ? params.substr(cut + 1) : params.substr(cut);
  while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  // A "/" right after the instance says nothing about the caller's arguments.
  if (rest.rfind("/, ", 0) == 0) rest.erase(0, 3);
  // Only the slash goes: "($self, /)" leaves "/)", then ")", and the class shows "()".
  if (rest.rfind("/)", 0) == 0) rest.erase(0, 1);
  sign_class(cls, "(" + rest);
}

void adopt_base_traverse(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The one base whose layout the class extends, which need not be the first in its tuple of
  // bases.
  PyTypeObject* base = type->tp_base;
  if (!base || !PyType_HasFeature(base, Py_TPFLAGS_HAVE_GC) || base->tp_traverse == nullptr) return;
  if (!internals::is_pybind11_class(base)) return;
  bool base_has_dict = base->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
  // The interpreter may manage the dictionary itself, which this flag tells where the offset may
  // not.
  base_has_dict = base_has_dict || PyType_HasFeature(base, Py_TPFLAGS_MANAGED_DICT);
#endif
  // Only a class that added nothing to traverse itself (no __slots__) and whose
  // dictionary the base already visits.
  if (!base_has_dict || type->tp_itemsize != 0 || type->tp_basicsize != base->tp_basicsize) return;
  type->tp_traverse = base->tp_traverse;
}

}  // namespace typed_detail

namespace {
// A copyreg reducer is called with the object to copy, whose class the message names; without one
// it names NoneType.
py::object refuse_copy(const py::tuple&, const py::args& args, const py::kwargs&) {
  PyObject* obj = args.size() ? args[0].ptr() : Py_None;
  raise_format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(obj)->tp_name);
}
}  // namespace

void refuse_copies(py::handle cls) {
  static const Imported copyreg_pickle("copyreg", "pickle");
  std::string name = std::string(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name) + ".__reduce__";
  // copy.copy and copy.deepcopy look for __copy__ and __deepcopy__ before this table, so the entry
  // decides only for a class without them.
  call(copyreg_pickle(), cls, make_function(&refuse_copy, py::tuple(), name.c_str()));
}

}  // namespace orbisk
