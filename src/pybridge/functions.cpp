/*
 * Builds a Python type whose instances wrap either a C++ implementation or another callable, and
 * uses it to make functions, forwarders and functools-style wrappers. All of them are created in
 * new_function, which fills the attribute dict and picks the call path: an implementation is
 * called through function_call with a tuple and dict, a forwarder through forward_vectorcall. Both
 * paths take what they need from the state tuple, which the garbage collector may clear. The last
 * part applies Python decorators and sets the resulting descriptors on classes.
 */
#include "pybridge/functions.h"

#include <structmember.h>

#include <cstddef>
#include <cstring>

#include "pybridge/module.h"

namespace orbisk {

// ---------------------------------------------------------------------------
// Function objects

namespace {

// The object owns state and dict, and function_clear drops both. Because state becomes null there,
// each call path checks it before reading the tuple.
struct FunctionObject {
  PyObject_HEAD
  FunctionImpl impl;  // null for a forwarder: it calls state[0]
  PyObject* state;
  PyObject* dict;
  PyObject* weakrefs;
  vectorcallfunc vectorcall;  // null: calls go through tp_call
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the collector has to be shown that
  // one too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_function(self)->state);
  Py_VISIT(as_function(self)->dict);
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(as_function(self)->state);
  Py_CLEAR(as_function(self)->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first so that the collector never walks a half-destroyed object. Weak
  // references are cleared while the fields are still intact, and the type, read beforehand
  // because the object's memory is gone by then, is released last.
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  FunctionObject* fn = as_function(self);
  if (fn->state == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "function called after it was cleared");
    return nullptr;
  }
  if (Py_EnterRecursiveCall(" in a compiled function")) return nullptr;
  // Declared only after the recursion check succeeded, since a failed enter must not be paired
  // with a leave. The destructor covers every return below.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  if (fn->impl == nullptr) {
    // Holds the target for the whole call, because the callee may clear or free this function and
    // with it the state tuple.
    py::object target = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(fn->state, 0));
    return PyObject_Call(target.ptr(), args, kwargs);
  }
  return guarded([&] {
    // Own references: the call may drop the last other reference to the function.
    py::tuple state = py::reinterpret_borrow<py::tuple>(fn->state);
    py::args call_args = py::reinterpret_borrow<py::args>(args);
    py::kwargs call_kwargs = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
    return fn->impl(state, call_args, call_kwargs);
  });
}

// A forwarder's call, without a tuple and a dict on the way.
PyObject* forward_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* fn = as_function(self);
  if (fn->state == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "function called after it was cleared");
    return nullptr;
  }
  // Own reference: the call may drop the last other reference to the function.
  PyObject* target = PyTuple_GET_ITEM(fn->state, 0);
  Py_INCREF(target);
  // The arguments, the flag bit in nargsf and the keyword names go through untouched; the flag
  // stays valid because it is still the same argument array.
  PyObject* result = PyObject_Vectorcall(target, args, nargsf, kwnames);
  Py_DECREF(target);
  return result;
}

// Binds like a `def`: read through an instance it gives a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Read through the class, obj is null and the plain function comes back, so Class.name(instance)
  // works as for a def.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  PyObject* dict = as_function(self)->dict;
  PyObject* name = dict ? PyDict_GetItemString(dict, "__qualname__") : nullptr;
  // The dict is writable from Python, so the name may be missing or replaced by something that is
  // not text, which %U cannot format.
  if (name && PyUnicode_Check(name)) return PyUnicode_FromFormat("<function %U at %p>", name, self);
  return PyUnicode_FromFormat("<function at %p>", self);
}

// As a def: by reference, its module and qualified name, so that pickle finds it
// by name and copy.copy and copy.deepcopy give the function itself.
PyObject* function_reduce(PyObject* self, PyObject*) {
  PyObject* name = PyObject_GetAttrString(self, "__qualname__");
  // A failed attribute lookup leaves name null with the error already set, and it falls through to
  // the return below. A returned string tells pickle to look up a global of that name.
  if (name && !PyUnicode_Check(name)) {
    Py_DECREF(name);
    PyErr_SetString(PyExc_TypeError, "cannot pickle a function whose __qualname__ is no text");
    return nullptr;
  }
  return name;
}

PyMethodDef function_methods[] = {
    {"__reduce__", &function_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nA function is pickled by its name."},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec recognises these special member names and takes the type's dict, weak reference
// and vectorcall offsets from them.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The dict offset alone does not make __dict__ readable from Python; this entry does, and
// functools.wraps needs it to update the dict.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.name(x) as function(obj, x) without
// making a bound method. That is only correct while function_descr_get binds the instance as the
// first argument.
PyType_Spec function_spec = {
    "orbisk.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL,
    function_slots,
};

PyTypeObject* function_type() {
  static PyObject* type = nullptr;  // one per extension module, kept for the process
  // Made on first use, with the GIL held. If creation fails the pointer stays null, so a later
  // call tries again.
  if (type == nullptr) {
    type = PyType_FromSpec(&function_spec);
    if (!type) throw py::error_already_set();
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

namespace {

py::object new_function(FunctionImpl impl, py::tuple state, const char* qualname, py::object module, py::object doc,
                        py::object text_signature) {
  PyTypeObject* type = function_type();
  py::dict dict;
  // A qualname of "Source.load" gives the name "load"; one without a dot is used whole.
  const char* dot = std::strrchr(qualname, '.');
  dict["__name__"] = py::str(dot ? dot + 1 : qualname);
  dict["__qualname__"] = py::str(qualname);
  dict["__module__"] = std::move(module);
  dict["__doc__"] = std::move(doc);
  // Read by inspect.signature, which takes the object for a builtin (it binds
  // as a method descriptor does).
  if (text_signature) dict["__text_signature__"] = std::move(text_signature);
  // The dict is complete before this allocation, so an exception while filling it cannot leave a
  // half-built object. tp_alloc zeroes the memory, so weakrefs starts out null.
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw py::error_already_set();
  FunctionObject* fn = as_function(obj);
  fn->impl = impl;
  // release() hands the reference to the object without changing the count; function_clear gives
  // it back.
  fn->state = state.release().ptr();
  fn->dict = dict.release().ptr();
  fn->vectorcall = impl ? nullptr : &forward_vectorcall;
  return py::reinterpret_steal<py::object>(obj);
}

py::object text_or_none(const char* text) { return text ? py::object(py::str(text)) : py::object(py::none()); }

}  // namespace

py::object make_function(FunctionImpl impl, py::tuple state, const char* qualname,
                         const char* module, const char* doc, const Signature* sig) {
  if (sig) sig->check();
  return new_function(impl, std::move(state), qualname, text_or_none(module), text_or_none(doc),
                      sig ? py::object(py::str(sig->parameters())) : py::object());
}

py::object make_forwarder(py::handle target, const std::string& qualname, py::handle module, const char* doc,
                          const std::string& text_signature) {
  // The null implementation marks a forwarder, and the one-item tuple is the state whose first
  // item both call paths read. It keeps the target alive and visible to the collector.
  return new_function(nullptr, py::make_tuple(target), qualname.c_str(), py::reinterpret_borrow<py::object>(module),
                      text_or_none(doc), text_signature.empty() ? py::object() : py::object(py::str(text_signature)));
}

py::object make_wrapper(py::handle wrapped, FunctionImpl impl, py::tuple state) {
  static Imported wraps("functools", "wraps");
  // The name "wrapper" is provisional: wraps replaces it with the wrapped function's own name when
  // that has one, then returns this same object.
  py::object fn = make_function(impl, std::move(state), "wrapper");
  return wraps()(wrapped)(fn);
}

// ---------------------------------------------------------------------------
// deco_utils from C++

py::object deco_utils(const char* name) {
  static Imported module("orbisk.mod.talvo.utils.deco_utils");
  return module().attr(name);
}

py::object decorate(const char* decorator, py::handle fn) { return deco_utils(decorator)(fn); }

py::object set_descriptor(py::handle cls, const char* name, py::object descriptor) {
  // Python runs __set_name__ only while a class is being created, so a descriptor set here does
  // not get that call. The getter templates put the name on the function instead.
  if (PyObject_SetAttrString(cls.ptr(), name, descriptor.ptr()) != 0) throw py::error_already_set();
  return descriptor;
}

void require_instance_dict(py::handle cls, const char* what) {
  if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, std::string(what) + " needs a class");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  bool has_dict = type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
  // Where the interpreter has this flag, it marks a dict whose place the interpreter manages
  // itself, so either sign is enough.
  has_dict = has_dict || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#endif
  if (!has_dict) {
    raise(PyExc_TypeError, std::string(what) + " stores its value on the instance: " +
                               py::str(cls).cast<std::string>() +
                               " needs instances with a __dict__ (py::dynamic_attr())");
  }
}

}  // namespace orbisk
