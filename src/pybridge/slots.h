// Transitional: helpers of the modules that made their types by hand.  New code
// uses classes.h (typed cores with their slots), object.h and args.h; what is
// below goes once the last of those modules is ported.
#pragma once

#include "pybridge/bridge.h"
#include "pybridge/module.h"

#include <exception>
#include <utility>

namespace orbisk {


// A getset getter over a C++ function of the instance.
template <py::object (*F)(PyObject*)>
PyObject* getset_get(PyObject* self, void*) {
  return guarded([self] { return F(self); });
}

// A method taking (self, args, kwargs), for METH_VARARGS | METH_KEYWORDS.
template <py::object (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* method_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([=] { return F(self, args, kwargs); });
}

// A method without arguments, for METH_NOARGS.
template <py::object (*F)(PyObject*)>
PyObject* method_noargs(PyObject* self, PyObject*) {
  return guarded([self] { return F(self); });
}


// o.<name> with an interned name; raises on failure.
inline py::object getattr_interned(py::handle o, PyObject* name) {
  PyObject* v = PyObject_GetAttr(o.ptr(), name);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Python's `a == b` / `a in b` / truth, raising on failure.
inline bool py_eq(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
inline bool py_contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
inline bool py_truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}



// record[key] as a new reference, or NULL with the record's own error (KeyError
// naming the key for a dict).  The record is held during the lookup: its own
// __getitem__ (or a key's __eq__) may drop its owner's reference to it.
inline PyObject* lookup_item(PyObject* data, PyObject* key) {
  Py_INCREF(data);
  PyObject* v;
  if (PyDict_CheckExact(data)) {
    v = PyDict_GetItemWithError(data, key);
    if (v != nullptr) {
      Py_INCREF(v);
    } else if (!PyErr_Occurred()) {
      PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key);
      if (exc != nullptr) {
        PyErr_SetObject(PyExc_KeyError, exc);
        Py_DECREF(exc);
      }
    }
  } else {
    v = PyObject_GetItem(data, key);
  }
  Py_DECREF(data);
  return v;
}

// An owned reference without pybind11's handle bookkeeping, for the hottest
// paths; `take` adopts a new reference and raises the pending error on NULL.
class Ref {
 public:
  Ref() = default;
  static Ref take(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return Ref(p);
  }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  bool is_none() const { return p_ == Py_None; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// o.<name>, o[key] and a == b over Refs, raising on failure.
inline Ref ref_attr(PyObject* o, PyObject* name) { return Ref::take(PyObject_GetAttr(o, name)); }
inline Ref ref_item(PyObject* o, PyObject* key) { return Ref::take(PyObject_GetItem(o, key)); }
inline bool ref_eq(PyObject* a, PyObject* b) {
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A getset getter over a C++ function of the instance that builds a Ref.
template <Ref (*F)(PyObject*)>
PyObject* getset_ref(PyObject* self, void*);

// As guarded, for bodies that build their result as a Ref.
template <typename Body>
PyObject* guarded_ref(Body&& body) noexcept {
  return guarded([&] { return py::reinterpret_steal<py::object>(std::forward<Body>(body)().release()); });
}

template <Ref (*F)(PyObject*)>
PyObject* getset_ref(PyObject* self, void*) {
  return guarded_ref([self] { return F(self); });
}

// The arguments of a METH_FASTCALL | METH_KEYWORDS function, by position or by
// name (interned `names`, n of them), into out[0..n) as borrowed references.
// out[i] set beforehand is that argument's default; nullptr marks it required.
// TypeError as a def's for extra, unknown, repeated or missing arguments.
void parse_fastcall(const char* fname, PyObject* const* names, int n, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// o.<name> as a new reference, or nullptr (no error set) when it has none;
// `getattr(o, name, None)` without making an AttributeError on the way.
PyObject* lookup_optional_attr(PyObject* o, PyObject* name);

}  // namespace orbisk
