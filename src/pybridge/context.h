// `with manager: body` from C++: the manager's __enter__ and __exit__ are looked
// up on its type, as the interpreter does, and __exit__ runs on every path with
// the error that left the body.  with_context passes the body's error on
// whatever __exit__ returns (file locks never suppress one); with_statement
// honours a manager that suppresses it, as the interpreter's `with` does.
#pragma once

#include "pybridge/object.h"

#include <utility>

namespace orbisk {

void context_enter(py::handle manager);
// Calls __exit__(None, None, None).
void context_exit_clean(py::handle manager);
// Calls __exit__ with the caught error; an error of __exit__ itself replaces it.
// True when __exit__ returned a true value (the manager suppresses the error).
bool context_exit_error(py::handle manager, py::error_already_set& error);

template <typename F>
auto with_context(py::handle manager, F&& body) -> decltype(body()) {
  context_enter(manager);
  try {
    auto result = std::forward<F>(body)();
    context_exit_clean(manager);
    return result;
  } catch (py::error_already_set& e) {
    context_exit_error(manager, e);
    throw;
  } catch (...) {
    context_exit_clean(manager);
    throw;
  }
}

// A body returning nothing; false when it failed and __exit__ suppressed the error.
template <typename F>
bool with_statement(py::handle manager, F&& body) {
  context_enter(manager);
  try {
    std::forward<F>(body)();
  } catch (py::error_already_set& e) {
    if (context_exit_error(manager, e)) return false;
    throw;
  } catch (...) {
    context_exit_clean(manager);
    throw;
  }
  context_exit_clean(manager);
  return true;
}

}  // namespace orbisk
