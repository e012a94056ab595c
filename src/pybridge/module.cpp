#include "pybridge/module.h"

#include <pthread.h>

#include <cstddef>

#include "native/number.h"
#include "pybridge/columns.h"
#include "pybridge/internals.h"

namespace orbisk {
namespace {

// The kit's own C++ exceptions; everything else goes to pybind11's translators
// (std::invalid_argument -> ValueError, std::overflow_error -> OverflowError, ...).
bool translate_own(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const DivisionByZero& e) {
    PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    return true;
  } catch (const ColumnFault& e) {
    set_column_fault(e);
    return true;
  } catch (...) {
    return false;
  }
}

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

// Each docstring starts with the signature line inspect.signature reads.
PyMethodDef g_reduce_def = {"__reduce__", &reduce_guard, METH_NOARGS,
                            "__reduce__($self, /)\n--\n\nCompiled objects are not pickled."};
PyMethodDef g_reduce_ex_def = {
    "__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reduce_ex_guard)), METH_FASTCALL,
    "__reduce_ex__($self, protocol, /)\n--\n\nPickling by protocols 0 and 1 is refused."};

// pybind11 instances (py::class_) share one base class: guarded once per process.
void guard_pybind11_instances() {
  PyTypeObject* base = internals::pybind11_instance_base();
  if (PyDict_GetItemString(base->tp_dict, "__reduce_ex__")) return;
  guard_pickle_of(reinterpret_cast<PyObject*>(base));
}

}  // namespace

PyObject* set_python_error() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    if (!translate_own(std::current_exception())) internals::translate_cpp_exception();
  }
  return nullptr;
}

namespace module_detail {

thread_local constinit const char* t_stack_limit = nullptr;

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

int exec(PyObject* pm, Body body) noexcept {
  try {
    internals::ensure_pybind11_internals();
    auto m = py::reinterpret_borrow<py::module_>(pm);
    if (internals::module_completed(m)) return 0;
    guard_pybind11_instances();
    // For functions that pybind11 itself dispatches (py::cpp_function).
    py::register_local_exception_translator([](std::exception_ptr p) {
      if (p && !translate_own(p)) std::rethrow_exception(p);
    });
    Export::set_all(m);
    body(m);
    internals::mark_module_completed(m);
    return 0;
  } catch (...) {
    // The body's own error reaches the importer unwrapped.
    set_python_error();
    return -1;
  }
}

void raise_c_stack_exhausted() {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (C stack) in compiled code");
  throw py::error_already_set();
}

}  // namespace module_detail

void guard_old_pickle_protocols() { guard_pybind11_instances(); }


void guard_pickle_of(py::handle cls) {
  for (PyMethodDef* def : {&g_reduce_ex_def, &g_reduce_def}) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (!descr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(descr);
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr) != 0) throw py::error_already_set();
  }
}

}  // namespace orbisk
