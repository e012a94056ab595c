#include "pybridge/fast.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <unordered_map>

namespace orbisk {

PyObject* Name::make() const {
  PyObject* s = PyUnicode_InternFromString(text_);
  if (!s) throw py::error_already_set();
  obj_ = s;  // kept for the process
  return s;
}

PyObject* interned(const char* literal) {
  // Guarded by the GIL; entries live for the process.
  static auto* table = new std::unordered_map<const char*, PyObject*>();
  auto it = table->find(literal);
  // Checked against the text, so a pointer that once held another text is safe.
  if (it != table->end() && std::strcmp(PyUnicode_AsUTF8(it->second), literal) == 0) return it->second;
  PyObject* s = PyUnicode_InternFromString(literal);
  if (!s) throw py::error_already_set();
  (*table)[literal] = s;  // a replaced entry stays alive: interned texts are immortal-ish
  return s;
}

void def_getset(py::handle cls, const char* name, getter get, setter set, const char* doc,
                void* closure) {
  fast_detail::add_getset(cls, name, get, set, doc, closure);
}

PyObject* set_python_error() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    // pybind11's translators: builtin_exception, std:: exceptions and those a
    // module registered (ZeroDivisionError for Number, ...).
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
  }
  return nullptr;
}

namespace fast_detail {

thread_local const char* t_stack_limit = nullptr;

const char* find_stack_limit() {
  // Room kept for the interpreter's own frames and an error's handling.
  constexpr std::size_t kReserve = 1 << 20;
  constexpr std::size_t kSmallStack = 2 * kReserve;
  void* base = nullptr;
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  const char* low = static_cast<const char*>(base);
  // A stack too small (or unknown) for the reserve keeps a quarter of itself.
  std::size_t reserve = size >= kSmallStack ? kReserve : size / 4;
  t_stack_limit = low ? low + reserve : reinterpret_cast<const char*>(1);
  return t_stack_limit;
}

}  // namespace fast_detail

namespace {

// __reduce_ex__(self, protocol): protocols 0 and 1 would build the object's
// state by calling its C base class, which compiled classes cannot take.
PyObject* reduce_ex_guard(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "__reduce_ex__() takes exactly one argument (%zd given)", nargs);
    return nullptr;
  }
  long protocol = PyLong_AsLong(args[0]);
  if (protocol == -1 && PyErr_Occurred()) return nullptr;
  if (protocol < 2) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  static PyObject* object_reduce_ex = nullptr;
  if (!object_reduce_ex) {
    object_reduce_ex = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__reduce_ex__");
    if (!object_reduce_ex) return nullptr;
  }
  PyObject* call_args[] = {self, args[0]};
  return PyObject_Vectorcall(object_reduce_ex, call_args, 2, nullptr);
}

// __reduce__(): object's would build the state as protocols 0 and 1 do.
PyObject* reduce_guard(PyObject* self, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

PyMethodDef g_reduce_def = {"__reduce__", &reduce_guard, METH_NOARGS, "Compiled objects are not pickled."};

PyMethodDef g_reduce_ex_def = {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reduce_ex_guard)),
                               METH_FASTCALL, "Pickling by protocols 0 and 1 is refused."};

}  // namespace

void guard_pickle_of(py::handle cls) {
  for (PyMethodDef* def : {&g_reduce_ex_def, &g_reduce_def}) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (!descr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(descr);
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr) != 0) throw py::error_already_set();
  }
}

void guard_old_pickle_protocols() {
  auto* base = reinterpret_cast<PyObject*>(py::detail::get_internals().instance_base);
  PyObject* own = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(base)->tp_dict, "__reduce_ex__");
  if (own) return;  // done by an earlier module
  guard_pickle_of(base);
}

void check_c_stack() {
  if (c_stack_low()) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (C stack) in compiled code");
    throw py::error_already_set();
  }
}

namespace fast_detail {

const py::detail::type_info* bound_info(const std::type_info& type) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (!info) raise(PyExc_TypeError, std::string("no class bound for ") + type.name());
  return info;
}

void* generic_value(PyObject* self, const std::type_info& type) {
  py::detail::type_caster_generic caster(type);
  if (!caster.load(self, false)) return nullptr;
  return caster.value;
}

void raise_not_initialised(PyObject* self) {
  raise(PyExc_AttributeError, std::string("'") + Py_TYPE(self)->tp_name +
                                  "' object is not initialised: __init__() was not called");
}

void raise_wrong_type(PyObject* self, const char* class_name) {
  raise(PyExc_TypeError, std::string("an operation of '") + class_name + "' called on a '" +
                             Py_TYPE(self)->tp_name + "' object");
}


namespace {

py::object module_of(py::handle cls) {
  PyObject* name = PyObject_GetAttrString(cls.ptr(), "__module__");
  if (!name) {
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(name);
}

char* keep_text(const char* text) {
  if (!text) return nullptr;
  char* copy = new char[std::strlen(text) + 1];  // lives as long as the class
  std::strcpy(copy, text);
  return copy;
}

void set_on_class(py::handle cls, const char* name, PyObject* value) {
  if (!value) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(value);
  if (PyObject_SetAttrString(cls.ptr(), name, value) != 0) throw py::error_already_set();
}

}  // namespace

void add_getset(py::handle cls, const char* name, getter get, setter set, const char* doc,
                void* closure) {
  if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "def_field needs a class");
  auto* def = new PyGetSetDef{keep_text(name), get, set, keep_text(doc), closure};
  set_on_class(cls, name, PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

void add_closure_property(py::handle cls, const char* name, PyCFunction fget, py::object capsule,
                          const char* doc, py::handle decorator) {
  auto* def = new PyMethodDef{keep_text(name), fget, METH_O, keep_text(doc)};
  py::object module = module_of(cls);
  // The capsule (or nothing) reaches the getter as its first argument.
  PyObject* fn = PyCFunction_NewEx(def, capsule ? capsule.ptr() : nullptr, module.ptr());
  if (!fn) throw py::error_already_set();
  py::object getter = py::reinterpret_steal<py::object>(fn);
  if (decorator) getter = decorator(getter);
  PyObject* prop = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type),
                                                getter.ptr(), Py_None, Py_None,
                                                doc ? py::str(doc).ptr() : Py_None, nullptr);
  set_on_class(cls, name, prop);
}

void add_property(py::handle cls, const char* name, PyCFunction fget, const char* doc,
                  py::handle decorator) {
  add_closure_property(cls, name, fget, py::object(), doc, decorator);
}

void add_method(py::handle cls, const char* name, PyCFunction fn, const char* doc, bool class_method) {
  if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "def_method needs a class");
  auto* def = new PyMethodDef{keep_text(name), fn, METH_FASTCALL | METH_KEYWORDS, keep_text(doc)};
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  set_on_class(cls, name, class_method ? PyDescr_NewClassMethod(type, def) : PyDescr_NewMethod(type, def));
}

}  // namespace fast_detail

// ---------------------------------------------------------------------------
// Signature

Signature::Signature(const char* function, std::initializer_list<const char*> names, int required)
    : function_(function), n_(static_cast<int>(names.size())) {
  if (n_ > kMax) throw std::length_error("too many parameters");
  int i = 0;
  for (const char* n : names) names_[i++] = n;
  required_ = required < 0 ? n_ : required;
}

void Signature::bind(const FastArgs& a, py::handle* out) const {
  if (a.nargs > n_) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd were given", function_,
                 n_, n_ == 1 ? "" : "s", a.nargs);
    throw py::error_already_set();
  }
  for (int i = 0; i < n_; ++i) out[i] = i < a.nargs ? py::handle(a.args[i]) : py::handle();
  if (a.kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(a.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(a.kwnames, k);
      int found = -1;
      for (int i = 0; i < n_; ++i) {
        if (!interned_[i]) {
          interned_[i] = PyUnicode_InternFromString(names_[i]);
          if (!interned_[i]) throw py::error_already_set();
        }
        if (key == interned_[i]) {
          found = i;
          break;
        }
      }
      if (found < 0) {  // not interned by the caller: compare the texts
        for (int i = 0; i < n_; ++i) {
          if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names_[i]) == 0) {
            found = i;
            break;
          }
        }
      }
      if (found < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function_, key);
        throw py::error_already_set();
      }
      if (out[found]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_,
                     names_[found]);
        throw py::error_already_set();
      }
      out[found] = a.args[a.nargs + k];
    }
  }
  for (int i = 0; i < required_; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function_, names_[i]);
      throw py::error_already_set();
    }
  }
}

}  // namespace orbisk
