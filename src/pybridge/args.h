// Arguments bound like a def's: by position or by keyword, with the
// interpreter's TypeErrors and the def's defaults.  The one binder of the kit:
// fast methods receive FastArgs (vectorcall), slots such as __init__ a tuple and
// a dict; both bind through a Signature, which is also what inspect.signature
// shows of the function (its __text_signature__).
//
//   const Signature kFill("fill", {"trade", "price=None"});
//   py::object order_fill(py::handle self, FastArgs a) {
//     py::handle arg[2];
//     kFill.bind(a, arg);                   // arg[1] is None when left out
//     ...
//   }
//   def_method<order_fill>(cls, kFill, doc);  // members.h: the same table
#pragma once

#include <initializer_list>
#include <string>

#include "pybridge/object.h"

namespace orbisk {

struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

class Signature {
 public:
  // Parameters as a def spells them: "name", "name=default" where the default
  // is a literal (None, True, False, a whole or decimal number, a quoted text,
  // ()), "/" after the positional-only ones, then "*args" and "**kwargs" (any
  // names).  Parameters with defaults come after those without.  A parameter
  // left out binds to its default.  Tables are made at namespace scope, where a
  // throw would end the process at load, so a table the kit cannot read is
  // kept as refused and raises where it is registered (def_method,
  // def_function, the class builders, make_function): the module's import
  // fails with ValueError naming it.
  Signature(const char* function, std::initializer_list<const char*> params);
  // std::invalid_argument (ValueError) for a refused table; registration calls it.
  void check() const;

  // out[0..size()) receive borrowed references (defaults included).
  void bind(const FastArgs& a, py::handle* out) const;
  void bind(PyObject* args, PyObject* kwargs, py::handle* out) const;
  // For a signature with **kwargs: keywords that name no parameter go to
  // `rest` (a new dict) instead of raising TypeError.
  void bind(const FastArgs& a, py::handle* out, py::dict& rest) const;
  void bind(PyObject* args, PyObject* kwargs, py::handle* out, py::dict& rest) const;
  // For a signature with *args: the positional arguments past the named
  // parameters go to `extra` (a new tuple).
  void bind(const FastArgs& a, py::handle* out, py::tuple& extra) const;
  void bind(PyObject* args, PyObject* kwargs, py::handle* out, py::tuple& extra) const;
  // *args and **kwargs together.
  void bind(const FastArgs& a, py::handle* out, py::tuple& extra, py::dict& rest) const;
  void bind(PyObject* args, PyObject* kwargs, py::handle* out, py::tuple& extra, py::dict& rest) const;

  int size() const { return n_; }
  const char* name() const { return function_; }
  // The parameter list as __text_signature__ spells it, e.g. "($self, trade,
  // price=None)": `bound` is the parameter the interpreter fills ("$self",
  // "$type") or null.
  std::string parameters(const char* bound = nullptr) const;
  // name + parameters + the "--" line, ready to go before a docstring.
  std::string doc_prefix(const char* bound = nullptr) const;

 private:
  enum Rest { kNone = 0, kExtra = 1, kKeywords = 2 };
  void read(std::initializer_list<const char*> params);
  void refuse(const std::string& why);
  int index_of(PyObject* key) const;
  void take(py::handle* out, PyObject* key, PyObject* value, py::dict* rest) const;
  void positions(const FastArgs& a, py::handle* out, bool varargs) const;
  void bind_fast(const FastArgs& a, py::handle* out, py::dict* rest, bool varargs) const;
  void bind_call(PyObject* args, PyObject* kwargs, py::handle* out, py::dict* rest, bool varargs) const;
  void finish(py::handle* out) const;
  void require(int rest) const;
  PyObject* default_of(int i) const;

  static constexpr int kMax = 16;
  const char* function_;
  const char* names_[kMax];
  std::string own_names_[kMax];  // names cut from "name=default"
  std::string defaults_[kMax];   // default texts; empty: the parameter is required
  mutable PyObject* default_objects_[kMax] = {};
  mutable PyObject* interned_[kMax] = {};
  const char* extra_name_ = nullptr;     // *args
  const char* keywords_name_ = nullptr;  // **kwargs
  int n_ = 0;
  int required_ = 0;
  int positional_only_ = 0;  // parameters before a "/"
  std::string error_;        // why the table was refused; empty when it was read
};

}  // namespace orbisk
