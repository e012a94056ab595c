// Field tables: a record's fields in one table that drives its attributes by
// name, its public properties, its state dictionary both ways, its text form
// and what the collector sees of it.
//
// Each entry is one field: the attribute outside code reads and writes it by
// (`_quantity`, a descriptor of the typed core, or an attribute the object keeps
// in its dictionary), its key in the state dictionary, whether a state must
// have the key, and how the value leaves the record for the state and enters it
// again (with the checks a restored value must pass).  Entries stand in the
// order of the state dictionary; set_state reads the keys in that order.
//
//   struct Order {
//     py::object order_id = py::none(), ...;
//     template <typename F> void for_each_object(F f);          // the table's objects, below
//   };
//   const FieldTable<Order> kOrderFields("Order", "d", {
//       member_field<&Order::order_id>("_order_id", "order_id").alias("order_id", "[int] ..."),
//       member_field<&Order::quantity>("_quantity", "quantity").alias("amount", "[int] ...").alias("quantity"),
//       member_field<&Order::side, ByName<g_side>>("_side", "side").alias("side"),
//       ...
//   }, {
//       shown_member<&Order::order_book_id>("symbol"), ...     // the text form, in its order
//   }, {
//       "order_id", "amount", "quantity",                       // the public properties in class-body
//       computed<unfilled_quantity>("unfilled_quantity"), ...   // order: the aliases, and getters
//   });
//   template <typename F> void Order::for_each_object(F f) { kOrderFields.for_each_object(*this, f); }
//   kOrderFields.define_properties(cls);                       // the public properties
//   kOrderFields.define(cls);                                  // the attributes, in table order
//   def_method<state_getter<kOrderFields>>(cls, kGetState);
//   def_method<state_setter<kOrderFields>>(cls, kOrderFields.set_state_signature());
//   TypedClass<Order>(...).repr<shown_repr<kOrderFields>>();
//
// The record's Python values are the table's: the collector visits (and clears)
// exactly the py::object members the table names, so a value the record holds
// is one the table lists.
//
// get_state reads the values kept on the object (and those an entry reads
// through it) first, then copies the record and converts its fields: what runs
// Python code cannot change the record half-way through.  set_state reads and
// converts every key into a staged record before anything changes; then the
// record takes the fields the state gave, with no Python code in between (the
// fields the state lacks keep what concurrent writers gave them), and last the
// object's own attributes are set.  A refused state changes nothing.
#pragma once

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pybridge/classes.h"
#include "pybridge/members.h"
#include "pybridge/number.h"

namespace orbisk {

// How the state dictionary holds an entry that has a key.
enum class InState : unsigned char {
  kRequired,  // set_state refuses a state without the key: KeyError(key)
  kOptional,  // a state without the key leaves the field as it is
  kChecked,   // compared with the object's attribute, never stored: a position
              // refuses the state of another contract (AssertionError; not
              // checked under `python -O`)
};

template <typename T>
struct Field {
  // The attribute outside code reads and writes the field by; null: none.
  const char* attribute = nullptr;
  // The state key; null: not part of the state.
  const char* key = nullptr;
  InState in_state = InState::kRequired;
  // Makes the attribute's descriptor on the typed core's class.  Null: the
  // attribute is the object's own (its dictionary), read and set by name.
  void (*define)(py::handle cls, const char* attribute) = nullptr;
  // The state value read through the object, before the record is copied
  // (taking precedence over `save`).
  py::object (*read)(py::handle self) = nullptr;
  // The state value from the copy of the record.  Neither `read` nor `save`:
  // the attribute's value, read through the object.
  py::object (*save)(const T& record) = nullptr;
  // A state value, converted and checked, into the staged record (`key` names
  // it in errors).  Null: the value itself becomes the object's attribute.
  void (*load)(py::handle value, const char* key, T& staged) = nullptr;
  // The staged value into the record: plain C++, no Python code.  The record's
  // old value goes to `staged`, so it is released once the record is whole.
  void (*take)(T& record, T& staged) = nullptr;
  // The member, when it holds a Python value: what the collector visits.
  py::object& (*object)(T& record) = nullptr;

  // Public read-only properties of the member's value, by other names
  // (`amount` for `_quantity`), each with its documentation.
  struct Alias {
    const char* name;
    const char* doc;
  };
  std::vector<Alias> aliases;
  void (*define_alias)(py::handle cls, const char* name, const char* doc) = nullptr;
  Field alias(const char* name, const char* doc = nullptr) const {
    Field f = *this;
    f.aliases.push_back(Alias{name, doc});
    return f;
  }

  Name attribute_name{""};
  Name key_name{""};
};

// One line of the text form "Class({label: value, ...})": the value of an
// attribute read through the object, or one made from a copy of the record.
template <typename T>
struct Shown {
  Shown(const char* attribute) : Shown(attribute, attribute) {}  // labelled by its own name
  Shown(const char* label, const char* attribute) : label(label), attribute(attribute) {}
  Shown(const char* label, py::object (*read)(const T& record)) : label(label), attribute(""), read(read) {}
  Name label;
  Name attribute;
  py::object (*read)(const T& record) = nullptr;
};

// A public property of the record, in class-body order: the name of a field's
// alias, or one computed by a getter (`computed`).
template <typename T>
struct Public {
  Public(const char* alias) : name(alias) {}
  Public(const char* name, const char* doc, void (*define)(py::handle, const char*, const char*))
      : name(name), doc(doc), define(define) {}
  const char* name;
  const char* doc = nullptr;
  void (*define)(py::handle cls, const char* name, const char* doc) = nullptr;
};

// Dictionaries of one shape (a record's state, a display row): once the first
// is built, later ones start as a copy of its keys, in their order, sized for
// them; setting the values then moves nothing.
class DictShape {
 public:
  py::dict start() const;
  void learn(const py::dict& built);

 private:
  Kept shape_;  // the first dictionary's keys
};

namespace fields_detail {
// state[key] == self.<attribute>, else AssertionError.
void check_same(py::handle self, py::handle state, const Name& key, const Name& attribute);
// "Class({...})"
py::object shown_text(const char* class_name, py::handle view);
// TypeError for a property order naming no alias (`name`), or leaving one out (null).
[[noreturn]] void raise_unlisted(const char* class_name, const char* name);
}  // namespace fields_detail

template <typename T>
class FieldTable {
 public:
  // `class_name` heads the text form; `parameter` names set_state's argument.
  FieldTable(const char* class_name, const char* parameter, std::initializer_list<Field<T>> fields,
             std::initializer_list<Shown<T>> shown = {}, std::initializer_list<Public<T>> properties = {})
      : class_name_(class_name),
        set_state_("set_state", {parameter}),
        fields_(fields),
        shown_(shown),
        properties_(properties) {
    for (Field<T>& f : fields_) {
      if (f.attribute) f.attribute_name = Name(f.attribute);
      if (f.key) f.key_name = Name(f.key);
    }
  }
  FieldTable(const FieldTable&) = delete;
  FieldTable& operator=(const FieldTable&) = delete;

  // set_state(<parameter>): what state_setter binds with and inspect.signature shows.
  const Signature& set_state_signature() const { return set_state_; }

  // The descriptors of the entries that have one, in table order.
  void define(py::handle cls) const {
    for (const Field<T>& f : fields_) {
      if (f.define) f.define(cls, f.attribute);
    }
  }

  // The public properties, in their order; every alias of a field stands in
  // the order once (TypeError at import otherwise).
  void define_properties(py::handle cls) const {
    std::size_t aliases = 0, defined = 0;
    for (const Field<T>& f : fields_) aliases += f.aliases.size();
    for (const Public<T>& p : properties_) {
      if (p.define) {
        p.define(cls, p.name, p.doc);
        continue;
      }
      bool found = false;
      for (const Field<T>& f : fields_) {
        for (const typename Field<T>::Alias& a : f.aliases) {
          if (found || std::string_view(a.name) != p.name) continue;
          f.define_alias(cls, a.name, a.doc);
          found = true;
        }
      }
      if (!found) fields_detail::raise_unlisted(class_name_, p.name);
      ++defined;
    }
    if (defined != aliases) fields_detail::raise_unlisted(class_name_, nullptr);
  }

  // f(member) for each member of the record that holds a Python value: the
  // record's for_each_object, for the collector.  Runs no Python code.
  template <typename F>
  void for_each_object(T& record, F f) const {
    for (const Field<T>& field : fields_) {
      if (field.object) f(field.object(record));
    }
  }

  py::dict state_of(py::handle self) const {
    inline_value<T>(self);
    py::dict state = shape_.start();
    if (PyDict_GET_SIZE(state.ptr()) == 0) {
      // The first state: its keys in table order, whatever order the values come in.
      for (const Field<T>& f : fields_) {
        if (f.key) put(state, f.key_name, py::none());
      }
    }
    for (const Field<T>& f : fields_) {
      if (f.key && f.read) {
        put(state, f.key_name, f.read(self));
      } else if (f.key && !f.save) {
        put(state, f.key_name, get(self, f.attribute_name));
      }
    }
    const T copy = inline_value<T>(self);
    for (const Field<T>& f : fields_) {
      if (f.key && !f.read && f.save) put(state, f.key_name, f.save(copy));
    }
    shape_.learn(state);
    return state;
  }

  void restore(py::handle self, py::handle state) const {
    inline_value<T>(self);
    T staged;
    std::vector<py::object> kept(fields_.size());  // values the object keeps as its attributes
    std::vector<char> given(fields_.size(), 0);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field<T>& f = fields_[i];
      if (!f.key) continue;
      if (f.in_state == InState::kChecked) {
        if (assertions_on()) fields_detail::check_same(self, state, f.key_name, f.attribute_name);
        continue;
      }
      if (f.in_state == InState::kOptional && !contains(state, f.key_name)) continue;
      py::object value = item(state, f.key_name);
      if (f.load) {
        f.load(value, f.key, staged);
      } else {
        kept[i] = std::move(value);
      }
      given[i] = 1;
    }
    T& record = inline_value<T>(self);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (given[i] && fields_[i].load) fields_[i].take(record, staged);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (given[i] && !fields_[i].load) set(self, fields_[i].attribute_name, kept[i]);
    }
  }

  py::object shown(py::handle self) const {
    const T copy = inline_value<T>(self);  // the view is built through Python code
    py::dict view;
    for (const Shown<T>& s : shown_) put(view, s.label, s.read ? s.read(copy) : get(self, s.attribute));
    return fields_detail::shown_text(class_name_, view);
  }

 private:
  const char* class_name_;
  const Signature set_state_;
  std::vector<Field<T>> fields_;
  std::vector<Shown<T>> shown_;
  std::vector<Public<T>> properties_;
  mutable DictShape shape_;
};

// ---------------------------------------------------------------------------
// Entries.

// How a Python value of a member field goes to the state and back.
struct AsIs {
  static py::object to_state(py::handle value) { return borrow(value); }
  static py::object from_state(py::handle value) { return borrow(value); }
};

namespace fields_detail {
template <auto M, FieldAccess Access>
void define_member(py::handle cls, const char* attribute) {
  def_field<M>(cls, attribute, Access);
}
template <auto M, typename Conv>
py::object save_member(const typename typed_detail::MemberOf<decltype(M)>::Class& record) {
  using V = typename typed_detail::MemberOf<decltype(M)>::Value;
  py::object value = steal(typed_detail::Codec<V>::get(record.*M));
  if constexpr (std::is_same<V, py::object>::value) return Conv::to_state(value);
  return value;
}
template <auto M, typename Conv>
void load_member(py::handle value, const char*, typename typed_detail::MemberOf<decltype(M)>::Class& staged) {
  using V = typename typed_detail::MemberOf<decltype(M)>::Value;
  if constexpr (std::is_same<V, py::object>::value) {
    staged.*M = Conv::from_state(value);
  } else {
    typed_detail::Codec<V>::set(staged.*M, value);
  }
}
template <auto M>
void take_member(typename typed_detail::MemberOf<decltype(M)>::Class& record,
                 typename typed_detail::MemberOf<decltype(M)>::Class& staged) {
  std::swap(record.*M, staged.*M);
}
template <auto M>
py::object& object_member(typename typed_detail::MemberOf<decltype(M)>::Class& record) {
  return record.*M;
}
template <auto M>
void define_alias(py::handle cls, const char* name, const char* doc) {
  def_field_property<M>(cls, name, doc);
}

template <auto Get>
using RecordOf = typename number_detail::RecordOf<decltype(Get)>::Type;
template <auto Get, auto Set, NoneAs None>
void define_number(py::handle cls, const char* attribute) {
  def_number_field<Get, Set, None>(cls, attribute);
}
template <auto Get>
py::object save_number(const RecordOf<Get>& record) {
  return from_number(Get(record));
}
template <auto Set, NoneAs None, typename T>
void load_number(py::handle value, const char* key, T& staged) {
  Set(staged, None == kNoneIsNaN && value.is_none() ? Number::of_float(kNaN) : to_number(value, key));
}
template <auto Get, auto Set, typename T>
void take_number(T& record, T& staged) {
  Set(record, Get(staged));
}
}  // namespace fields_detail

// A member of the typed core (py::object, bool, double or an integer), its
// descriptor as def_field makes it.  A py::object goes to the state and back
// through `Conv` (AsIs, or an enumeration member by name, records.h).  A field
// that may be empty (kOptional) is read for the state through its attribute.
template <auto M, typename Conv = AsIs, FieldAccess Access = kReadWrite>
Field<typename typed_detail::MemberOf<decltype(M)>::Class> member_field(const char* attribute, const char* key,
                                                                       InState in_state = InState::kRequired) {
  Field<typename typed_detail::MemberOf<decltype(M)>::Class> f;
  f.attribute = attribute;
  f.key = key;
  f.in_state = in_state;
  f.define = &fields_detail::define_member<M, Access>;
  if (Access != kOptional) f.save = &fields_detail::save_member<M, Conv>;
  f.load = &fields_detail::load_member<M, Conv>;
  f.take = &fields_detail::take_member<M>;
  f.define_alias = &fields_detail::define_alias<M>;
  if constexpr (std::is_same<typename typed_detail::MemberOf<decltype(M)>::Value, py::object>::value) {
    f.object = &fields_detail::object_member<M>;
  }
  return f;
}

// A Number of the typed core read with `Get(const T&)` and written with
// `Set(T&, Number)`, its descriptor as def_number_field makes it: the state
// holds an int or a float; a restored value must be a number ("<key> must be a
// number, not str"), None as `None` says.
template <auto Get, auto Set, NoneAs None = kNoneRefused>
Field<fields_detail::RecordOf<Get>> number_field(const char* attribute, const char* key,
                                                 InState in_state = InState::kRequired) {
  using T = fields_detail::RecordOf<Get>;
  Field<T> f;
  f.attribute = attribute;
  f.key = key;
  f.in_state = in_state;
  f.define = &fields_detail::define_number<Get, Set, None>;
  if (key) {
    f.save = &fields_detail::save_number<Get>;
    f.load = &fields_detail::load_number<Set, None, T>;
    f.take = &fields_detail::take_number<Get, Set, T>;
  }
  return f;
}

// The same for a Number member of the record, or of a member of it; None as
// `none` says, as def_number_member takes it.
template <auto... Path>
auto number_member(const char* attribute, const char* key, InState in_state = InState::kRequired,
                   NoneAs none = kNoneRefused) {
  using P = number_detail::MemberPath<Path...>;
  if (none == kNoneIsNaN) return number_field<&P::get, &P::set, kNoneIsNaN>(attribute, key, in_state);
  return number_field<&P::get, &P::set>(attribute, key, in_state);
}

namespace fields_detail {
template <auto First, auto... Rest>
struct Path {
  using T = typename typed_detail::MemberOf<decltype(First)>::Class;
  static auto& of(T& record) { return ((record.*First) .* ... .* Rest); }
  static const auto& of(const T& record) { return ((record.*First) .* ... .* Rest); }
};
template <typename Codec, typename P>
PyObject* codec_get(PyObject* self, void*) noexcept {
  return guarded([self] {
    auto copy = P::of(inline_value<typename P::T>(self));  // converting may run Python code
    return Codec::to_python(copy);
  });
}
template <typename Codec, typename P>
int codec_set(PyObject* self, PyObject* value, void* name) noexcept {
  return guarded_int([&] {
    inline_value<typename P::T>(self);
    if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
    auto converted = Codec::from_python(value, static_cast<const char*>(name));
    std::swap(P::of(inline_value<typename P::T>(self)), converted);
    return 0;
  });
}
template <typename Codec, typename P>
void define_codec(py::handle cls, const char* attribute) {
  typed_detail::require_typed(cls, inline_type<typename P::T>(), attribute);
  typed_detail::add_field(cls, attribute, &codec_get<Codec, P>, &codec_set<Codec, P>, nullptr);
}
template <typename Codec, typename P>
py::object save_codec(const typename P::T& record) {
  return Codec::to_python(P::of(record));
}
template <typename Codec, typename P>
void load_codec(py::handle value, const char* key, typename P::T& staged) {
  P::of(staged) = Codec::from_python(value, key);
}
template <typename P>
void take_path(typename P::T& record, typename P::T& staged) {
  std::swap(P::of(record), P::of(staged));
}
}  // namespace fields_detail

// A member of the typed core, or of a member of it (`Path`), of a C++ type that
// `Codec` turns into a Python value and back:
//   struct Codec {
//     static py::object to_python(const V& value);
//     static V from_python(py::handle value, const char* what);  // `what` names it in errors
//   };
// Its descriptor reads a copy of the value and converts a written value before
// storing it (deletion is refused); the state holds the Python value.
template <typename Codec, auto... Path>
auto codec_field(const char* attribute, const char* key, InState in_state = InState::kRequired) {
  using P = fields_detail::Path<Path...>;
  Field<typename P::T> f;
  f.attribute = attribute;
  f.key = key;
  f.in_state = in_state;
  f.define = &fields_detail::define_codec<Codec, P>;
  f.save = &fields_detail::save_codec<Codec, P>;
  f.load = &fields_detail::load_codec<Codec, P>;
  f.take = &fields_detail::take_path<P>;
  return f;
}

// A value the object keeps as its own attribute (in its dictionary): the state
// holds the attribute's value itself and gives it back as it is.
template <typename T>
Field<T> object_attribute(const char* attribute, const char* key, InState in_state = InState::kRequired) {
  Field<T> f;
  f.attribute = attribute;
  f.key = key;
  f.in_state = in_state;
  return f;
}

// The contract of a position: the state holds `_order_book_id`, and a state of
// another contract is refused.
template <typename T>
Field<T> contract_check() {
  return object_attribute<T>("_order_book_id", "order_book_id", InState::kChecked);
}

// ---------------------------------------------------------------------------
// Lines of the text form.

// A member of the record, through `Conv` as its state value goes.
template <auto M, typename Conv = AsIs>
Shown<typename typed_detail::MemberOf<decltype(M)>::Class> shown_member(const char* label) {
  return Shown<typename typed_detail::MemberOf<decltype(M)>::Class>(label, &fields_detail::save_member<M, Conv>);
}

// ---------------------------------------------------------------------------
// Public properties.

namespace fields_detail {
template <Getter G>
void define_computed(py::handle cls, const char* name, const char* doc) {
  def_property<G>(cls, name, doc);
}
}  // namespace fields_detail

// A property computed by `G` (a getter of the object), among the public ones.
template <Getter G>
struct computed {
  template <typename T>
  operator Public<T>() const {
    return Public<T>(name, doc, &fields_detail::define_computed<G>);
  }
  computed(const char* name, const char* doc = nullptr) : name(name), doc(doc) {}
  const char* name;
  const char* doc;
};

// ---------------------------------------------------------------------------
// Members made from a table.

// get_state(), set_state(<parameter>) and __repr__() of a class body, by the
// signatures they bind with:
//   def_method<state_getter<kOrderFields>>(cls, kGetState);
//   def_method<state_setter<kOrderFields>>(cls, kOrderFields.set_state_signature());
//   def_method<shown_repr_method<kOrderFields>>(cls, kShownRepr);
inline const Signature kGetState("get_state", {});
inline const Signature kShownRepr("__repr__", {});

template <const auto& Table>
py::object state_getter(py::handle self, FastArgs a) {
  kGetState.bind(a, nullptr);
  return Table.state_of(self);
}

template <const auto& Table>
py::object state_setter(py::handle self, FastArgs a) {
  py::handle state;
  Table.set_state_signature().bind(a, &state);
  Table.restore(self, state);
  return py::none();
}

// The text form as a slot (TypedClass::repr) and as a `__repr__` of a class body.
template <const auto& Table>
py::object shown_repr(py::handle self) {
  return Table.shown(self);
}
template <const auto& Table>
py::object shown_repr_method(py::handle self, FastArgs a) {
  kShownRepr.bind(a, nullptr);
  return Table.shown(self);
}

}  // namespace orbisk
