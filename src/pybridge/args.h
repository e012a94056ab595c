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
  // What follows the named parameters, as a def's *args and **kwargs: further
  // positions, or keywords naming no parameter, are then accepted (not bound;
  // the body reads them from its arguments if it needs them).
  enum Rest : unsigned { kNoRest = 0, kVarArgs = 1, kVarKeywords = 2 };

  // The first `required` parameters must be given (all when -1); the others
  // come out as null handles when absent.
  Signature(const char* function, std::initializer_list<const char*> names, int required = -1,
            unsigned rest = kNoRest);
  // out[0..size()) receive borrowed references.
  void bind(const FastArgs& a, py::handle* out) const;
  void bind(PyObject* args, PyObject* kwargs, py::handle* out) const;
  int size() const { return n_; }

 private:
  int index_of(PyObject* key) const;
  void take(py::handle* out, PyObject* key, PyObject* value) const;
  void positions(const FastArgs& a, py::handle* out) const;
  void check(const py::handle* out) const;

  static constexpr int kMax = 16;
  const char* function_;
  const char* names_[kMax];
  mutable PyObject* interned_[kMax] = {};
  int n_;
  int required_;
  unsigned rest_;
};

}  // namespace orbisk
