// Every use of private CPython or pybind11 API, in one place.  Each is here
// because no public call does the same at the same cost, says why, and is
// covered by tests/test_pybridge_internals.py on every interpreter CI runs, so
// an interpreter or pybind11 upgrade breaks here and nowhere else.  Modules use
// the kit's public helpers built on these, never these directly.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orbisk {
namespace py = pybind11;

namespace internals {

// getattr(o, name, <missing>): a new reference, or nullptr with no error set when
// o has no such attribute (other errors raise).  The public spelling came with
// 3.13 (PyObject_GetOptionalAttr); before it, _PyObject_LookupAttr does the same
// without making and clearing an AttributeError.
PyObject* optional_attr(PyObject* o, PyObject* name);

// object.__getattribute__(o, name) without making an AttributeError when o has
// no such attribute: a new reference, or nullptr with no error set (other errors
// raise).  A class with __getattr__ reads through it before calling its hook;
// the interpreter's own hook makes and discards an AttributeError per miss
// until 3.12.  Private before 3.13 (_PyObject_GenericGetAttrWithDict).
PyObject* generic_attr_optional(PyObject* o, PyObject* name);

// What `type` finds for `name` on itself and its bases (borrowed, or nullptr),
// through the interpreter's method cache, without binding or calling anything
// (_PyType_Lookup).  The public PyObject_GetAttr would run descriptors.
PyObject* class_lookup(PyTypeObject* type, PyObject* name);

// The type's version tag, which changes whenever the type or a base changes,
// as the interpreter's own caches use it; false when the type has none (it may
// get one from class_lookup).  The fields are in the public struct but their
// meaning is the interpreter's internal contract.
inline bool version_tag(PyTypeObject* type, unsigned int* tag) {
  if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
  *tag = type->tp_version_tag;
  return true;
}
// True while `type` still has the version tag `tag` (nothing changed since).
inline bool same_version(PyTypeObject* type, unsigned int tag) {
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == tag;
}

// The address of the instance's __dict__ slot, or nullptr when it has none
// (_PyObject_GetDictPtr; on 3.11+ it materialises a managed dictionary).  Used
// to read or write an instance attribute without running descriptors.
PyObject** instance_dict(PyObject* obj);

// The version tag of a plain dict (PEP 509): it changes with every change of the
// dict's contents and is never given twice, so a dict unchanged since a tag was
// read still has it.  False on interpreters that no longer keep it (3.12 on).
// The field is in the public struct but private to the interpreter.
bool dict_version(PyObject* dict, unsigned long long* tag);

// The C++ exception being handled, through pybind11's registered translators
// (std:: exceptions, builtin_exception, the module's own translators) into the
// pending Python error (pybind11::detail::try_translate_exceptions).
void translate_cpp_exception();

// pybind11's instance base class, on which the pickle guard is installed once
// for every pybind11 object of the process.
PyTypeObject* pybind11_instance_base();

// True when `type` was made by pybind11 (py::class_).
bool is_pybind11_class(PyTypeObject* type);

// The module-import bookkeeping of pybind11's own exec slot: true when this
// module object was completed before (a re-import in the same interpreter).
bool module_completed(py::module_& m);
void mark_module_completed(py::module_& m);
void ensure_pybind11_internals();

// What inspect.signature and help() show of a function of pybind11's dispatch,
// made from its argument records: its parameter list as __text_signature__
// spells it ("(a, b=None)": names, defaults, "/", *args, **kwargs) and its
// documentation (pybind11's function_record).  False, with nothing set, for an
// object that is not such a function or is an overload chain.
bool pybind11_signature(PyObject* cfunction, std::string* parameters, std::string* doc);

// A class's __text_signature__ comes from the start of its C-level docstring,
// which PyType_FromSpec and type() strip of any signature line; __doc__ of a
// heap type comes from its dictionary instead.  Puts "Name(params)\n--\n\n" +
// the documentation there (tp_doc, freed with the type as the interpreter frees
// it).
void set_class_text_signature(PyTypeObject* type, const std::string& parameters);

// True once the interpreter has begun to finalise (after the exit hooks and
// the wait for threads).  Public as Py_IsFinalizing from 3.13; before it the
// same test is _Py_IsFinalizing (sys.is_finalizing calls it).
bool finalizing();

}  // namespace internals
}  // namespace orbisk
