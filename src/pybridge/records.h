// Helpers for the record classes (orders, trades): class-wide ids, enumeration
// members by name, position effects, and the members both records share.
#pragma once

#include "pybridge/object.h"

namespace orbisk {

// The next value of the iterator held in the class attribute `attr` of `cls`
// (ordinary lookup, so a subclass shares its base's iterator until it has its own).
// When that draw fails with any Exception (the attribute does not exist yet, the
// iterator is exhausted or broken), a fresh iterator from the engine's `id_gen` is
// stored on `cls` and its first value returned; a failure there reaches the caller.
py::object draw_class_id(py::handle cls, const Name& attr);

// The id of a record just made: `record.<method>()`, or the draw from `attr`
// itself when the record is of exactly `type` and `type.<method>` is still
// `own` (the class method the record class defines), which saves the call.
py::object next_record_id(py::handle record, PyTypeObject* type, const Name& method, PyObject* own,
                          const Name& attr);

// The `name` of an enumeration member; None stays None (an optional position effect).
py::object member_name(py::handle member);
py::object member_name_or_none(py::handle member);
// The member of `enum_class` called `name`, from its `__members__`; KeyError when none.
py::object member_named(py::handle enum_class, py::handle name);

// The position effect of a state dictionary's name (None stays None): the
// member of that name of `effects` (the engine's POSITION_EFFECT); for a name it
// does not have (the package-only close-only-today), the member of the package
// constants' POSITION_EFFECT, so a restored record compares as it did before it
// was persisted.  KeyError when neither has the name.
py::object position_effect_named(py::handle effects, py::handle name);

// How an enumeration member stands in a state dictionary (fields.h): by its
// name, and back as the member of that name of `Enum`, the module's enumeration
// as it is then (KeyError for a name it does not have).
template <const Export& Enum>
struct ByName {
  static py::object to_state(py::handle member) { return member_name(member); }
  static py::object from_state(py::handle name) { return member_named(Enum(), name); }
};
// A position effect, which may be None: position_effect_named with the module's
// POSITION_EFFECT.
template <const Export& Effects>
struct EffectByName {
  static py::object to_state(py::handle member) { return member_name_or_none(member); }
  static py::object from_state(py::handle name) { return position_effect_named(Effects(), name); }
};

// The members every record class has: the static methods `_enum_to_str(v)` and
// `_str_to_enum(enum_class, s)`, and `__simple_object__()`, the engine's view.
void def_record_members(py::handle cls);

}  // namespace orbisk
