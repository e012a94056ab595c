// Interpreter numbers <-> orbisk::Number, and Number fields of typed cores that
// outside code reads and writes by name.
//
//   def_number_member<&FuturesBook::buy, &FuturesSide::transaction_cost>(cls, "_buy_transaction_cost");
//   def_number_member<&OptionBook::last_price>(cls, "_last_price", kNoneIsNaN);
//   def_number_field<&quantity_of, &set_quantity>(cls, "_quantity");   // through functions of the record
#pragma once

#include <pybind11/pybind11.h>

#include "native/number.h"
#include "pybridge/classes.h"

namespace orbisk {
namespace py = pybind11;

// int (and bool, and anything with __index__ such as NumPy integers) gives an
// integer Number; float and anything else with __float__ a float.  Text, None
// and other objects raise TypeError("<what> must be a number, not <type>");
// an int outside 64 bits raises OverflowError.
Number to_number(py::handle value, const char* what);
// An int or a float object.
py::object from_number(Number n);

// How a Number field takes None: refused as any other non-number, or as NaN
// (a price not known).
enum NoneAs { kNoneRefused, kNoneIsNaN };

namespace number_detail {
template <typename F>
struct RecordOf;
template <typename T>
struct RecordOf<Number (*)(const T&)> {
  using Type = T;
};

template <auto Get>
PyObject* get(PyObject* self, void*) noexcept {
  using T = typename RecordOf<decltype(Get)>::Type;
  return guarded([self] { return from_number(Get(inline_value<T>(self))); });
}

template <auto Get, auto Set, NoneAs None>
int set(PyObject* self, PyObject* value, void* name) noexcept {
  using T = typename RecordOf<decltype(Get)>::Type;
  return guarded_int([&] {
    inline_value<T>(self);
    if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
    // Converted first (which may run Python code), then written.
    Number n = None == kNoneIsNaN && value == Py_None ? Number::of_float(kNaN)
                                                      : to_number(value, static_cast<const char*>(name));
    Set(inline_value<T>(self), n);
    return 0;
  });
}

// A Number the record reaches through a chain of members.
template <auto First, auto... Rest>
struct MemberPath {
  using T = typename typed_detail::MemberOf<decltype(First)>::Class;
  static Number get(const T& record) { return ((record.*First) .* ... .* Rest); }
  static void set(T& record, Number n) { ((record.*First) .* ... .* Rest) = n; }
};
}  // namespace number_detail

// A getset descriptor over a Number of a typed core, read with `Get(const T&)`
// and written with `Set(T&, Number)`: reads give an int or a float; a write
// takes a number only ("<name> must be a number, not str"), None as NoneAs
// says; deletion is refused.  A refused value changes nothing.
template <auto Get, auto Set, NoneAs None = kNoneRefused>
void def_number_field(py::handle cls, const char* name, const char* doc = nullptr) {
  using T = typename number_detail::RecordOf<decltype(Get)>::Type;
  typed_detail::require_typed(cls, inline_type<T>(), name);
  typed_detail::add_field(cls, name, &number_detail::get<Get>, &number_detail::set<Get, Set, None>, doc);
}

// The same for a Number member of the record, or of a member of it:
// def_number_member<&Book::settle_price>, def_number_member<&Book::buy, &Side::fee>.
template <auto... Path>
void def_number_member(py::handle cls, const char* name, NoneAs none = kNoneRefused, const char* doc = nullptr) {
  using P = number_detail::MemberPath<Path...>;
  if (none == kNoneIsNaN) {
    def_number_field<&P::get, &P::set, kNoneIsNaN>(cls, name, doc);
  } else {
    def_number_field<&P::get, &P::set>(cls, name, doc);
  }
}

}  // namespace orbisk
