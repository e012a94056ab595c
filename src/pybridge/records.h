// Helpers for the record classes (orders, trades, fee deciders): class operations,
// class-wide id iterators, enumeration members by name, strict number conversion
// and abstract bases.
#pragma once

#include "pybridge/bridge.h"
#include "pybridge/fast.h"

namespace orbisk {

// The next value of the iterator held in the class attribute `attr` of `cls`
// (ordinary lookup, so a subclass shares its base's iterator until it has its own).
// When that draw fails with any Exception (the attribute does not exist yet, the
// iterator is exhausted or broken), a fresh iterator from the engine's `id_gen` is
// stored on `cls` and its first value returned; a failure there reaches the caller.
py::object draw_class_id(py::handle cls, const char* attr);

// The `name` of an enumeration member.
py::object member_name(py::handle member);
// The member of `enum_class` called `name`, from its `__members__`; KeyError when none.
py::object member_named(py::handle enum_class, py::handle name);

// The position effect of a state dictionary's name: the engine's POSITION_EFFECT
// member of that name; for a name the engine does not have (the package-only
// close-only-today), the member of the package constants' POSITION_EFFECT, so a
// restored record compares as it did before it was persisted.  KeyError when
// neither has the name.
py::object position_effect_named(py::handle name);

// The C++ record behind `self`, for operations that take the Python object (to
// reach overridable properties): TypeError, not a failed cast, when an operation
// is called unbound on an object of another class.
// An object made by __new__ alone (its __init__ never ran) raises AttributeError.
// The one way to the record for code that takes `self` as an object: the same
// guard as checked<T> of pybridge/fast.h.
[[noreturn]] void raise_uninitialised(py::handle self);
template <typename T>
T& self_as(py::handle self, const char* class_name) {
  if (!py::isinstance<T>(self)) {
    std::string got = py::str(py::type::handle_of(self).attr("__name__"));
    raise(PyExc_TypeError,
          std::string("an operation of '") + class_name + "' called on a '" + got + "' object");
  }
  py::detail::type_caster_generic caster(typeid(T));
  if (!caster.load(self, false) || caster.value == nullptr) raise_uninitialised(self);
  return *static_cast<T*>(caster.value);
}

// Makes the pybind11 class `cls` an abstract base in `method`: constructing it, or a
// subclass that does not override `method`, raises TypeError as an abstract base
// class of the interpreter does.  Call after the class's own __init__ is defined.
void make_abstract(py::object cls, const char* method);

}  // namespace orbisk
