// Reads and calls from compiled code that the interpreter's own caches would
// make cheap in Python code, and what tells that a class or a dict is unchanged.
//
// cls.name(args...) for a class method read on every call (Environment.get_instance):
// the bound method is kept while the class stays as it was, the way the
// interpreter's own attribute cache keeps a lookup, by the class's version tag
// (any change to the class or to a base gives it a new one).  The class itself is
// passed on each call, so a replaced module global is seen at once.
//
//   static ClassCall get_instance("get_instance");
//   py::object env = get_instance(environment_class);
//
// Only a function, class method or static method found on a class of the plain
// metaclass is kept (reading any of them again gives an equal callable); anything
// else is looked up and called afresh each time.
#pragma once

#include "pybridge/internals.h"
#include "pybridge/object.h"

namespace orbisk {

// What `type` finds for `name` on itself and its bases (borrowed; null when
// nothing), through the interpreter's attribute cache; nothing is bound or called.
inline PyObject* class_attribute(PyTypeObject* type, const Name& name) {
  return internals::class_lookup(type, name.ptr());
}

// True when obj.name, read the ordinary way, finds `entry` on obj's class or a
// base: the class reads attributes generically (no __getattribute__ or
// __getattr__ of its own), `entry` is what it finds for `name`, and, unless
// `entry` is a data descriptor, the object's own dictionary does not shadow it.
// Nothing is bound or called: a caller that knows `entry` (a class's own method)
// can run its body without making the bound method.
inline bool finds_class_entry(py::handle obj, const Name& name, PyObject* entry) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (type->tp_getattro != PyObject_GenericGetAttr || internals::class_lookup(type, name.ptr()) != entry) {
    return false;
  }
  if (Py_TYPE(entry)->tp_descr_set) return true;
  PyObject** dict = internals::instance_dict(obj.ptr());
  if (!dict || !*dict) return true;
  if (PyDict_GetItemWithError(*dict, name.ptr())) return false;
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

// What a plain dict held when the stamp was taken: holds(d) is true while d is
// that very dict and nothing in it changed since (its version tag, which the
// interpreter changes with every change and never gives twice, so a dict made
// later at the same place does not pass).  Derived data kept beside a dict is
// good while its stamp holds.  Where the interpreter keeps no tags (3.12 on) a
// stamp never holds, and the dict is read afresh.
class DictStamp {
 public:
  DictStamp() = default;
  explicit DictStamp(py::handle dict) {
    if (PyDict_CheckExact(dict.ptr()) && internals::dict_version(dict.ptr(), &tag_)) dict_ = dict.ptr();
  }
  bool holds(py::handle dict) const {
    unsigned long long tag;
    return dict_ && dict.ptr() == dict_ && internals::dict_version(dict_, &tag) && tag == tag_;
  }

 private:
  PyObject* dict_ = nullptr;  // compared, never read or owned
  unsigned long long tag_ = 0;
};

class ClassCall {
 public:
  explicit constexpr ClassCall(const char* name) : name_(name) {}

  template <typename... Args>
  py::object operator()(py::handle cls, const Args&... args) {
    py::object fn = bound(cls);
    if (!fn) return call_method(cls, name_, args...);
    return call(fn, args...);
  }

 private:
  // The kept callable for `cls`, refreshed when needed; null when it cannot be kept.
  py::object bound(py::handle cls) {
    if (Py_TYPE(cls.ptr()) != &PyType_Type) return py::object();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (cls.ptr() == cls_ && internals::same_version(type, tag_)) {
      return py::reinterpret_borrow<py::object>(bound_);
    }
    return refresh(type);
  }

  py::object refresh(PyTypeObject* type) {
    PyObject* raw = internals::class_lookup(type, name_.ptr());  // borrowed; assigns a version tag
    if (!raw || !(PyFunction_Check(raw) || PyCFunction_Check(raw) || Py_IS_TYPE(raw, &PyClassMethod_Type) ||
                  Py_IS_TYPE(raw, &PyStaticMethod_Type))) {
      return py::object();
    }
    unsigned int tag;
    if (!internals::version_tag(type, &tag)) return py::object();
    PyObject* fn = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name_.ptr());
    if (!fn) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(fn);
    // Kept only if reading it changed nothing (no code of the class ran meanwhile).
    if (internals::same_version(type, tag)) {
      PyObject* old_cls = cls_;
      PyObject* old_bound = bound_;
      Py_INCREF(type);
      cls_ = reinterpret_cast<PyObject*>(type);
      bound_ = result.inc_ref().ptr();
      tag_ = tag;
      Py_XDECREF(old_bound);
      Py_XDECREF(old_cls);
    }
    return result;
  }

  Name name_;
  PyObject* cls_ = nullptr;    // strong: the class the kept callable was read from
  PyObject* bound_ = nullptr;  // strong
  unsigned int tag_ = 0;
};

// cls.name at one place of use, for a plain class attribute read on every call
// (an enumeration member such as SIDE.BUY): kept while neither the class nor its
// metaclass changes.  Only a value the class holds as it is (no descriptor, none
// of that name on the metaclass) is kept; anything else is read afresh.
class ClassAttribute {
 public:
  explicit constexpr ClassAttribute(const char* name) : name_(name) {}

  py::object operator()(py::handle cls) {
    if (cls.ptr() == cls_ && unchanged(reinterpret_cast<PyTypeObject*>(cls_), tag_) &&
        Py_TYPE(cls_) == meta_ && unchanged(meta_, meta_tag_)) {
      return py::reinterpret_borrow<py::object>(value_);
    }
    return read(cls);
  }

 private:
  static bool unchanged(PyTypeObject* type, unsigned int tag) {
    return internals::same_version(type, tag);
  }

  py::object read(py::handle cls) {
    PyObject* r = PyObject_GetAttr(cls.ptr(), name_.ptr());
    if (!r) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(r);
    if (!PyType_Check(cls.ptr())) return value;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyTypeObject* meta = Py_TYPE(cls.ptr());
    PyObject* raw = internals::class_lookup(type, name_.ptr());  // both assign version tags
    PyObject* on_meta = internals::class_lookup(meta, name_.ptr());
    if (raw != value.ptr() || on_meta || Py_TYPE(raw)->tp_descr_get) return value;
    unsigned int tag, meta_tag;
    if (!internals::version_tag(type, &tag) || !internals::version_tag(meta, &meta_tag)) return value;
    PyObject* old_cls = cls_;
    PyObject* old_value = value_;
    PyObject* old_meta = reinterpret_cast<PyObject*>(meta_);
    cls_ = cls.inc_ref().ptr();
    value_ = value.inc_ref().ptr();
    Py_INCREF(meta);
    meta_ = meta;
    tag_ = tag;
    meta_tag_ = meta_tag;
    Py_XDECREF(old_cls);
    Py_XDECREF(old_value);
    Py_XDECREF(old_meta);
    return value;
  }

  Name name_;
  PyObject* cls_ = nullptr;       // strong
  PyObject* value_ = nullptr;     // strong
  PyTypeObject* meta_ = nullptr;  // strong
  unsigned int tag_ = 0;
  unsigned int meta_tag_ = 0;
};

// A member of an enumeration the module has as one of its names (an Export),
// read where it is used, as `SIDE.BUY` in a function body reads it: the module's
// global now, then its member, kept while that global is the same class and
// neither it nor its metaclass changed (ClassAttribute).  A replaced or changed
// enumeration is read afresh; no member is taken at import.
//
//   const Export g_side("SIDE", "pellix.const:SIDE");
//   Member g_buy(g_side, "BUY");
//   if (equals(side, g_buy())) ...
//   g_future.name()          // DEFAULT_ACCOUNT_TYPE.FUTURE.name
class Member {
 public:
  Member(const Export& enumeration, const char* name) : enumeration_(enumeration), member_(name) {}
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  py::object operator()() { return member_(enumeration_()); }
  // The member's `value` and `name`: a member's own attributes never change, so
  // they are kept per member object (a replaced member is read again).
  py::object value() { return attribute(ORBISK_NAME("value")); }
  py::object name() { return attribute(ORBISK_NAME("name")); }

 private:
  py::object attribute(const Name& which) {
    py::object member = (*this)();
    if (member.ptr() == of_ && &which == which_) return py::reinterpret_borrow<py::object>(attribute_);
    py::object value = get(member, which);
    PyObject* old_of = of_;
    PyObject* old_attribute = attribute_;
    of_ = member.release().ptr();
    attribute_ = value.inc_ref().ptr();
    which_ = &which;
    Py_XDECREF(old_of);
    Py_XDECREF(old_attribute);
    return value;
  }

  const Export& enumeration_;
  ClassAttribute member_;
  PyObject* of_ = nullptr;         // strong: the member whose attribute is kept
  PyObject* attribute_ = nullptr;  // strong
  const Name* which_ = nullptr;
};

// obj.name at one place of use, for the fields of records (a trade's last_price
// read by a position): while the object's class is the one seen last and
// unchanged (its version tag), a property's compiled getter, or a slot or getset
// descriptor of the class, is called directly, as the interpreter's own
// specialised attribute read would (these take precedence over the instance
// dictionary).  Any other attribute (a decorated or Python getter, an instance
// attribute, a class with its own __getattribute__) is read the ordinary way; for
// a class met last whose attribute is none of these, without looking at the class
// again.
class PropertyRead {
 public:
  explicit constexpr PropertyRead(const char* name) : name_(name) {}

  py::object operator()(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    bool known = type == type_ && internals::same_version(type, tag_);
    if (!known) {
      learn(type);
      known = type == type_ && internals::same_version(type, tag_);
    }
    if (known && getter_) {
      // Held: the getter may run code that makes this place learn another class.
      py::object getter = py::reinterpret_borrow<py::object>(getter_);
      if (Py_EnterRecursiveCall(" while reading a property")) throw py::error_already_set();
      PyObject* r = slot_ ? Py_TYPE(getter.ptr())->tp_descr_get(getter.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(type))
                          : PyCFunction_GET_FUNCTION(getter.ptr())(PyCFunction_GET_SELF(getter.ptr()), obj.ptr());
      Py_LeaveRecursiveCall();
      if (!r) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    }
    PyObject* r = PyObject_GetAttr(obj.ptr(), name_.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

 private:
  // Remembers `type` (with its compiled getter or descriptor, or none) while its
  // version tag holds.
  void learn(PyTypeObject* type) {
    py::object getter;
    bool slot = false;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
      PyObject* raw = internals::class_lookup(type, name_.ptr());  // borrowed; assigns a version tag
      if (raw && (Py_IS_TYPE(raw, &PyMemberDescr_Type) || Py_IS_TYPE(raw, &PyGetSetDescr_Type))) {
        // Nothing is read from the descriptor here, so the class cannot change meanwhile.
        getter = py::reinterpret_borrow<py::object>(raw);
        slot = true;
      } else if (raw && Py_IS_TYPE(raw, &PyProperty_Type)) {
        unsigned int before;
        bool tagged = internals::version_tag(type, &before);
        PyObject* fget = PyObject_GetAttrString(raw, "fget");
        if (!fget) PyErr_Clear();
        getter = py::reinterpret_steal<py::object>(fget);
        bool compiled = fget && PyCFunction_CheckExact(fget) && (PyCFunction_GET_FLAGS(fget) & ~METH_COEXIST) == METH_O;
        if (!compiled) getter = py::object();
        // Kept only if reading it changed nothing.
        if (!tagged || !internals::same_version(type, before)) return;
      }
    }
    unsigned int tag;
    if (!internals::version_tag(type, &tag)) return;
    PyObject* old_type = reinterpret_cast<PyObject*>(type_);
    PyObject* old_getter = getter_;
    Py_INCREF(type);
    type_ = type;
    getter_ = getter.release().ptr();
    slot_ = slot;
    tag_ = tag;
    Py_XDECREF(old_getter);
    Py_XDECREF(old_type);
  }

  Name name_;
  PyTypeObject* type_ = nullptr;  // strong
  PyObject* getter_ = nullptr;    // strong: the property's builtin getter, a descriptor, or null
  bool slot_ = false;             // getter_ is a slot or getset descriptor
  unsigned int tag_ = 0;
};

}  // namespace orbisk
