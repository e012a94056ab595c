// A module's set-up and the guard every raw entry point goes through.
//
//   ORBISK_MODULE(tax, m) {
//     m.doc() = "...";
//     ...
//   }
//
// ORBISK_MODULE is the only way a module body starts: before the body it
// guards pickling (protocols 0 and 1 would abort on compiled objects) and
// installs the one C++ -> Python error translation; an error raised by the
// body reaches the importer as itself (FileNotFoundError naming a missing file,
// ...), not wrapped in an ImportError.
//
// Entry points that the interpreter calls directly (slots, getters, setters,
// fast methods) are made by the kit's templates in members.h and classes.h,
// which run the body under `guarded`: the C stack is checked (deep recursion
// through compiled code ends in RecursionError) and any C++ exception becomes
// the pending Python error.  Modules write bodies, never the C entry points.
#pragma once

#include <exception>
#include <utility>

#include "pybridge/object.h"

namespace orbisk {

namespace module_detail {
using Body = void (*)(py::module_&);
int exec(PyObject* module, Body body) noexcept;
}  // namespace module_detail

#define ORBISK_MODULE(name, variable)                                                              \
  PYBIND11_MODULE_PYINIT(name)                                                                     \
  static void PYBIND11_CONCAT(orbisk_body_, name)(::pybind11::module_&);                           \
  int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                       \
    return ::orbisk::module_detail::exec(pm, &PYBIND11_CONCAT(orbisk_body_, name));                \
  }                                                                                                \
  static void PYBIND11_CONCAT(orbisk_body_, name)(::pybind11::module_ & variable)

// In a catch block: the C++ exception being handled becomes the pending Python
// error (pybind11's translators and the kit's own); returns nullptr.
PyObject* set_python_error() noexcept;

namespace module_detail {
// Constant-initialised: read directly, without a per-access initialisation check.
extern thread_local constinit const char* t_stack_limit;
const char* find_stack_limit();
[[noreturn]] void raise_c_stack_exhausted();
}  // namespace module_detail
inline bool c_stack_low() {
  char here;
  const char* limit = module_detail::t_stack_limit ? module_detail::t_stack_limit : module_detail::find_stack_limit();
  return &here < limit;
}
// Raises RecursionError when this thread's C stack is nearly used up.  Inline:
// every entry point runs it.
inline void check_c_stack() {
  if (c_stack_low()) [[unlikely]] module_detail::raise_c_stack_exhausted();
}

// pybind11's own dispatch (cold functions and methods made with py::cpp_function)
// takes this call guard: ClassBuilder, make_engine_class and `define` add it.
struct CStackGuard {
  CStackGuard() { check_c_stack(); }
};
using guard_c_stack = py::call_guard<CStackGuard>;

// Runs `body` (returning a py::object) for an entry point that must not let a
// C++ exception escape: a new reference, or nullptr with the error set.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    check_c_stack();
    return std::forward<Body>(body)().release().ptr();
  } catch (...) {
    return set_python_error();
  }
}

// As guarded, for entry points answering an int (0 or a truth value; -1 on error).
template <typename Body>
int guarded_int(Body&& body) noexcept {
  try {
    check_c_stack();
    return std::forward<Body>(body)();
  } catch (...) {
    set_python_error();
    return -1;
  }
}

// body(), a C++ failure of it turned into the Python error it becomes at the
// module's boundary (DivisionByZero -> ZeroDivisionError, std::invalid_argument
// -> ValueError, ...): for a body whose C++ and Python failures one
// answer_failure answers alike, as a measure answers a failure of its formula.
template <typename Body>
auto python_errors(Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set&) {
    throw;
  } catch (const std::exception&) {
    set_python_error();
    throw py::error_already_set();
  }
}

// Pickling a compiled class by protocol 0 or 1 raises TypeError, as the other
// protocols do.  The typed-core route calls it for every class it makes.
void guard_pickle_of(py::handle cls);

}  // namespace orbisk
