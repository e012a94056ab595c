// Arguments bound like a def's: by position or by keyword, with the
// interpreter's TypeErrors.  The one binder of the kit: fast methods receive
// FastArgs (vectorcall), slots such as __init__ a tuple and a dict; both bind
// through a Signature.
//
//   py::object order_fill(py::handle self, FastArgs a) {
//     static const Signature sig("fill", {"trade"});
//     py::handle trade;
//     sig.bind(a, &trade);
//     ...
//   }
#pragma once

#include <initializer_list>

#include "pybridge/object.h"

namespace orbisk {

struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

class Signature {
 public:
  // The first `required` parameters must be given (all when -1); the others
  // come out as null handles when absent.  A "/" among the names, as in a def,
  // makes the parameters before it positional-only.
  Signature(const char* function, std::initializer_list<const char*> names, int required = -1);
  // out[0..size()) receive borrowed references.
  void bind(const FastArgs& a, py::handle* out) const;
  void bind(PyObject* args, PyObject* kwargs, py::handle* out) const;
  // The same for a function with a **kwargs parameter: keywords that name no
  // parameter go to `rest` (a new dict) instead of raising TypeError.
  void bind(const FastArgs& a, py::handle* out, py::dict& rest) const;
  void bind(PyObject* args, PyObject* kwargs, py::handle* out, py::dict& rest) const;
  // The same for a function with a *args parameter (after the named ones): the
  // positional arguments past the named parameters go to `extra` (a new tuple).
  void bind(const FastArgs& a, py::handle* out, py::tuple& extra) const;
  // *args and **kwargs together.
  void bind(const FastArgs& a, py::handle* out, py::tuple& extra, py::dict& rest) const;
  int size() const { return n_; }

 private:
  int index_of(PyObject* key) const;
  void take(py::handle* out, PyObject* key, PyObject* value, py::dict* rest) const;
  void positions(const FastArgs& a, py::handle* out, bool varargs = false) const;
  void bind_fast(const FastArgs& a, py::handle* out, py::dict* rest, bool varargs = false) const;
  void bind_call(PyObject* args, PyObject* kwargs, py::handle* out, py::dict* rest) const;
  void check(const py::handle* out) const;
  py::tuple past_named(const FastArgs& a) const;

  static constexpr int kMax = 16;
  const char* function_;
  const char* names_[kMax];
  mutable PyObject* interned_[kMax] = {};
  int n_;
  int required_;
  int positional_only_ = 0;  // parameters before a "/"
};

}  // namespace orbisk
