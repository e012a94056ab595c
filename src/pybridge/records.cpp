/*
 * Draws ids for records, turns enumeration members into names and back, and installs the members
 * that record classes share. The id sequence lives in a Python class attribute and not in C++: a
 * draw that fails replaces the iterator there, and later draws go on from the new one. The lambdas
 * in def_record_members expose the same name helpers that C++ callers use, so both sides convert
 * alike.
 */
#include "pybridge/records.h"

#include "pybridge/class_call.h"
#include "pybridge/members.h"

namespace orbisk {
namespace {

const Imported engine_id_gen("pellix.utils", "id_gen");
const Imported engine_properties("pellix.utils.repr", "properties");
const Imported package_effects("orbisk.mod.stock.utils.const", "POSITION_EFFECT");

const Signature kSimpleObject("__simple_object__", {});
py::object simple_object(py::handle self, FastArgs a) {
  kSimpleObject.bind(a, nullptr);
  return call(engine_properties(), self);
}

template <typename F, typename... Extra>
void def_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra..., guard_c_stack());
  // The qualified name is built from the class's own, so on a class whose __qualname__ is Order
  // the function shows as Order._enum_to_str.
  std::string qualname = std::string(py::str(get(cls, ORBISK_NAME("__qualname__")))) + "." + name;
  py::setattr(cls, name, py::staticmethod(members_detail::shown_as_def(fn, qualname, get(cls, ORBISK_NAME("__module__")))));
}

}  // namespace

py::object draw_class_id(py::handle cls, const Name& attr) {
  // next(cls.<attr>) without a call through builtins: an iterator's own slot.
  // Only ordinary failures start a new iterator.
  py::object drawn = answer_failure(
      [&] {
        py::object it = steal(PyObject_GetAttr(cls.ptr(), attr.ptr()));
        if (!PyIter_Check(it.ptr())) {
          raise_format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
        }
        PyObject* value = Py_TYPE(it.ptr())->tp_iternext(it.ptr());
        // An iterator slot may return NULL at its end without setting an error, so StopIteration
        // is set here to make exhaustion a failure like the others.
        if (!value && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return steal(value);
      },
      [] { return py::object(); });
  // Only an empty object means the draw failed; a drawn None is still an object and is returned as
  // it is.
  if (drawn) return drawn;
  // The new iterator is stored before it is advanced, so the next draw continues after the value
  // returned here.
  py::object fresh = call(engine_id_gen());
  set(cls, attr, fresh);
  PyObject* first = PyIter_Next(fresh.ptr());
  // PyIter_Next returns NULL both at the end and on an error. Only the first leaves no error set,
  // and error_already_set needs one to carry.
  if (!first) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(first);
}

py::object next_record_id(py::handle record, PyTypeObject* type, const Name& method, PyObject* own,
                          const Name& attr) {
  // A subclass, or a type whose method has been replaced, takes the call below, so an override is
  // still honoured.
  if (Py_TYPE(record.ptr()) == type && class_attribute(type, method) == own) {
    return draw_class_id(reinterpret_cast<PyObject*>(type), attr);
  }
  return call_method(record, method);
}

py::object member_name(py::handle member) { return get(member, ORBISK_NAME("name")); }

py::object member_name_or_none(py::handle member) { return member.is_none() ? py::none() : member_name(member); }

py::object member_named(py::handle enum_class, py::handle name) {
  return item(get(enum_class, ORBISK_NAME("__members__")), name);
}

py::object position_effect_named(py::handle effects, py::handle name) {
  if (name.is_none()) return py::none();
  auto package_has = [&](const py::error_already_set& e) {
    // The fallback answers only a KeyError for a name the package has. With a name unknown to
    // both, the KeyError raised for `effects` is the one that stands.
    return e.matches(PyExc_KeyError) && contains(get(package_effects(), ORBISK_NAME("__members__")), name);
  };
  return answer_failure([&] { return member_named(effects, name); }, package_has,
                        [&] { return member_named(package_effects(), name); });
}

void def_record_members(py::handle cls) {
  def_static(cls, "_enum_to_str", [](py::object v) { return member_name(v); }, py::arg("v"));
  def_static(cls, "_str_to_enum", [](py::object enum_class, py::object s) { return member_named(enum_class, s); },
             py::arg("enum_class"), py::arg("s"));
  def_method<simple_object>(cls, kSimpleObject);
}

}  // namespace orbisk
