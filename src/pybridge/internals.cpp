/*
 * Wraps private interpreter and pybind11 calls in plain functions, choosing the spelling by
 * PY_VERSION_HEX at compile time. The two attribute reads separate a miss (nullptr, no error
 * pending) from a failure (error_already_set), so callers need not inspect the error state. The
 * two signature functions are complementary: one reads a parameter list out of pybind11's record,
 * the other writes such a list into a class's C-level docstring.
 */
#include "pybridge/internals.h"

#include <cstring>
#include <new>

namespace orbisk {
namespace internals {

PyObject* optional_attr(PyObject* o, PyObject* name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int r = PyObject_GetOptionalAttr(o, name, &value);
#else
  int r = _PyObject_LookupAttr(o, name, &value);
#endif
  // A negative result means an error is pending; 0 is a miss that leaves value null, and 1 is a
  // hit.
  if (r < 0) throw py::error_already_set();
  return value;
}

PyObject* generic_attr_optional(PyObject* o, PyObject* name) {
#if PY_VERSION_HEX < 0x030D0000
  PyObject* value = _PyObject_GenericGetAttrWithDict(o, name, nullptr, 1);
#else
  PyObject* value = PyObject_GenericGetAttr(o, name);
#endif
  // From 3.13 on a miss arrives with an AttributeError pending, which is cleared here so that both
  // branches report it alike. Any other error is raised.
  if (!value && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return value;
}

PyObject* class_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

PyObject** instance_dict(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

bool dict_version(PyObject* dict, unsigned long long* tag) {
#if PY_VERSION_HEX < 0x030C0000
  *tag = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
  return true;
#else
  (void)dict;
  (void)tag;
  // The tag is left unwritten, so callers must test the result before reading it.
  return false;
#endif
}

// Call it only from inside a catch block, because the translators work on the exception currently
// being handled. Whatever escapes them becomes a SystemError instead of leaving through the
// interpreter's C frames.
void translate_cpp_exception() {
  try {
    py::detail::try_translate_exceptions();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

PyTypeObject* pybind11_instance_base() {
  return reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
}

// A Python subclass of a pybind11 class counts as well, since pybind11 finds the registered bases
// of the type it is given.
bool is_pybind11_class(PyTypeObject* type) { return py::detail::get_type_info(type) != nullptr; }

bool module_completed(py::module_& m) {
  return py::detail::get_cached_module(py::str(m.attr("__spec__").attr("name"))) != nullptr;
}

void mark_module_completed(py::module_& m) { py::detail::cache_completed_module(m); }

void ensure_pybind11_internals() { py::detail::ensure_internals(); }

bool pybind11_signature(PyObject* cfunction, std::string* parameters, std::string* doc) {
  if (!PyCFunction_Check(cfunction)) return false;
  PyObject* self = PyCFunction_GET_SELF(cfunction);
  py::detail::function_record* rec = self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
  if (!rec || rec->next) return false;  // not pybind11's, or an overload chain
  std::string text = "(";
  auto add = [&text](const std::string& part) {
    if (text.size() > 1) text += ", ";
    text += part;
  };
  int positional = rec->nargs_pos;  // before *args, or before the keyword-only ones
  bool named = !rec->args.empty();
  // Two unnamed parameters give "(arg0, arg1, /)". Named a and b with nargs_pos 1 and no *args
  // give "(a, *, b)": the bare "*" is added when i reaches 1. For a and **kwargs, i is also 1
  // there, but the is_kwargs branch comes first, so no stray "*" appears.
  for (int i = 0; i < rec->nargs; ++i) {
    bool is_args = rec->has_args && i == rec->nargs_pos;
    bool is_kwargs = rec->has_kwargs && i == rec->nargs - 1;
    std::string name = named && i < static_cast<int>(rec->args.size()) && rec->args[i].name
                           ? rec->args[i].name
                           : (is_args ? "args" : is_kwargs ? "kwargs" : "arg" + std::to_string(i));
    if (is_args) {
      add("*" + name);
    } else if (is_kwargs) {
      add("**" + name);
    } else {
      if (i == positional && !rec->has_args) add("*");  // keyword-only from here
      if (named && i < static_cast<int>(rec->args.size()) && rec->args[i].value) {
        name += "=" + py::repr(rec->args[i].value).cast<std::string>();
      }
      add(name);
    }
    // Without names every parameter is positional-only.
    if (!named && i + 1 == positional) add("/");
    if (named && rec->nargs_pos_only > 0 && i + 1 == rec->nargs_pos_only) add("/");
  }
  text += ")";
  *parameters = std::move(text);
  *doc = rec->doc ? rec->doc : "";
  return true;
}

void set_class_text_signature(PyTypeObject* type, const std::string& parameters) {
  const char* dot = std::strrchr(type->tp_name, '.');
  // For a tp_name of "pkg.Order" and parameters "(a)" the text starts with "Order(a)", as the
  // signature line must carry the name without its module.
  std::string doc = std::string(dot ? dot + 1 : type->tp_name) + parameters + "\n--\n\n";
  if (type->tp_doc) doc += type->tp_doc;
  // Allocated before the old text is freed, so running out of memory leaves the type unchanged.
  // The old tp_doc goes to PyObject_Free, so the type must be a heap type that owns its docstring,
  // not a static one pointing at a literal.
  char* kept = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
  if (!kept) throw std::bad_alloc();
  std::memcpy(kept, doc.c_str(), doc.size() + 1);
  // A heap type's dictionary keeps __doc__; tp_doc is what __text_signature__ reads.
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = kept;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace internals
}  // namespace orbisk
