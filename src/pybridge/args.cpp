#include "pybridge/args.h"

#include <cstring>
#include <stdexcept>

namespace orbisk {

Signature::Signature(const char* function, std::initializer_list<const char*> names, int required)
    : function_(function), n_(0) {
  for (const char* n : names) {
    if (std::strcmp(n, "/") == 0) {
      positional_only_ = n_;
      continue;
    }
    if (n_ == kMax) throw std::length_error("too many parameters");
    names_[n_++] = n;
  }
  required_ = required < 0 ? n_ : required;
}

int Signature::index_of(PyObject* key) const {
  for (int i = 0; i < n_; ++i) {
    if (!interned_[i]) {
      interned_[i] = PyUnicode_InternFromString(names_[i]);
      if (!interned_[i]) throw py::error_already_set();
    }
    if (key == interned_[i]) return i;
  }
  // Not interned by the caller: compare the texts.
  for (int i = 0; i < n_; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names_[i]) == 0) return i;
  }
  return -1;
}

void Signature::take(py::handle* out, PyObject* key, PyObject* value, py::dict* rest) const {
  int found = index_of(key);
  if (found < 0 && rest) {
    if (PyDict_SetItem(rest->ptr(), key, value) != 0) throw py::error_already_set();
    return;
  }
  if (found < positional_only_ && found >= 0) {
    PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                 function_, names_[found]);
    throw py::error_already_set();
  }
  if (found < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function_, key);
    throw py::error_already_set();
  }
  if (out[found]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_, names_[found]);
    throw py::error_already_set();
  }
  out[found] = value;
}

void Signature::check(const py::handle* out) const {
  for (int i = 0; i < required_; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function_, names_[i]);
      throw py::error_already_set();
    }
  }
}

void Signature::positions(const FastArgs& a, py::handle* out, bool varargs) const {
  if (a.nargs > n_ && !varargs) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd were given", function_, n_,
                 n_ == 1 ? "" : "s", a.nargs);
    throw py::error_already_set();
  }
  for (int i = 0; i < n_; ++i) out[i] = i < a.nargs ? py::handle(a.args[i]) : py::handle();
}

void Signature::bind_fast(const FastArgs& a, py::handle* out, py::dict* rest, bool varargs) const {
  positions(a, out, varargs);
  if (a.kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(a.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) take(out, PyTuple_GET_ITEM(a.kwnames, k), a.args[a.nargs + k], rest);
  }
  check(out);
}

void Signature::bind_call(PyObject* args, PyObject* kwargs, py::handle* out, py::dict* rest) const {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  positions(FastArgs{args ? reinterpret_cast<PyTupleObject*>(args)->ob_item : nullptr, nargs, nullptr}, out);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) take(out, key, value, rest);
  }
  check(out);
}

void Signature::bind(const FastArgs& a, py::handle* out) const { bind_fast(a, out, nullptr); }
void Signature::bind(PyObject* args, PyObject* kwargs, py::handle* out) const { bind_call(args, kwargs, out, nullptr); }
void Signature::bind(const FastArgs& a, py::handle* out, py::dict& rest) const {
  rest = py::dict();
  bind_fast(a, out, &rest);
}
void Signature::bind(PyObject* args, PyObject* kwargs, py::handle* out, py::dict& rest) const {
  if (n_ == 0 && kwargs) {
    // Nothing is bound by name: the keywords are the rest, copied whole.
    positions(FastArgs{nullptr, args ? PyTuple_GET_SIZE(args) : 0, nullptr}, out);
    rest = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs));
    if (!rest) throw py::error_already_set();
    return;
  }
  rest = py::dict();
  bind_call(args, kwargs, out, &rest);
}
py::tuple Signature::past_named(const FastArgs& a) const {
  Py_ssize_t from = a.nargs < n_ ? a.nargs : n_;
  PyObject* t = PyTuple_New(a.nargs - from);
  if (!t) throw py::error_already_set();
  for (Py_ssize_t i = from; i < a.nargs; ++i) {
    Py_INCREF(a.args[i]);
    PyTuple_SET_ITEM(t, i - from, a.args[i]);
  }
  return py::reinterpret_steal<py::tuple>(t);
}
void Signature::bind(const FastArgs& a, py::handle* out, py::tuple& extra) const {
  bind_fast(a, out, nullptr, true);
  extra = past_named(a);
}
void Signature::bind(const FastArgs& a, py::handle* out, py::tuple& extra, py::dict& rest) const {
  rest = py::dict();
  bind_fast(a, out, &rest, true);
  extra = past_named(a);
}

}  // namespace orbisk
