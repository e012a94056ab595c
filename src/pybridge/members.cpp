/*
 * Builds the interpreter's own descriptors and builtin functions for the templates in members.h
 * and puts them on a class or module. Each add_* function allocates a definition with copied
 * texts, wraps it in the fitting Python object and sets that as an attribute. The interpreter
 * keeps pointers into the definition, not a copy, so it must outlive the call. def_like and
 * shown_as_def return the object instead and leave placing it to the caller.
 */
#include "pybridge/members.h"

#include <cstring>

#include "pybridge/functions.h"
#include "pybridge/internals.h"

namespace orbisk {
namespace members_detail {
namespace {

// Definitions live as long as the class that points into them.
const char* keep_text(const char* text) {
  if (!text) return nullptr;
  // The copy is needed because def_method and its siblings pass signed_doc(...).c_str(), a
  // temporary that dies at the end of their statement.
  char* copy = new char[std::strlen(text) + 1];
  std::strcpy(copy, text);
  return copy;
}

// Takes over the new reference in value. Null means that the call creating it failed with an error
// pending, so callers can nest that call directly in the argument.
void set_on_class(py::handle cls, const char* name, PyObject* value) {
  if (!value) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(value);
  if (PyObject_SetAttrString(cls.ptr(), name, value) != 0) throw py::error_already_set();
}

PyTypeObject* as_type(py::handle cls, const char* what) {
  if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, std::string(what) + " needs a class");
  return reinterpret_cast<PyTypeObject*>(cls.ptr());
}

}  // namespace

void add_method(py::handle cls, const char* name, PyCFunction fn, const char* doc, bool class_method) {
  PyTypeObject* type = as_type(cls, "def_method");
  // The flags must match the four-argument trampoline, because as_cfunction has cast its real type
  // away and the compiler can no longer check the call.
  auto* def = new PyMethodDef{keep_text(name), fn, METH_FASTCALL | METH_KEYWORDS, keep_text(doc)};
  set_on_class(cls, name, class_method ? PyDescr_NewClassMethod(type, def) : PyDescr_NewMethod(type, def));
}

void add_static_method(py::handle cls, const char* name, PyCFunction fn, const char* doc) {
  as_type(cls, "def_staticmethod");
  auto* def = new PyMethodDef{keep_text(name), fn, METH_FASTCALL | METH_KEYWORDS, keep_text(doc)};
  PyObject* module = PyObject_GetAttrString(cls.ptr(), "__module__");
  // A class without __module__ is accepted: the function is then created with no module name.
  if (!module) PyErr_Clear();
  py::object owned_module = py::reinterpret_steal<py::object>(module);
  // The null self is what reaches the trampoline as the null handle of a static method.
  PyObject* fn_obj = PyCFunction_NewEx(def, nullptr, module);
  if (!fn_obj) throw py::error_already_set();
  py::object function = py::reinterpret_steal<py::object>(fn_obj);
  set_on_class(cls, name, PyStaticMethod_New(function.ptr()));
}

void add_property(py::handle cls, const char* name, PyCFunction fget, py::object capsule, const char* doc,
                  py::handle decorator) {
  as_type(cls, "def_property");
  // METH_O fits because a property calls its getter with the instance alone. The function object
  // holds a reference to the capsule, so a getter's closure lives as long as the function does.
  auto* def = new PyMethodDef{keep_text(name), fget, METH_O, keep_text(doc)};
  PyObject* module = PyObject_GetAttrString(cls.ptr(), "__module__");
  if (!module) PyErr_Clear();
  py::object owned_module = py::reinterpret_steal<py::object>(module);
  // The capsule (or nothing) reaches the getter as its first argument.
  PyObject* fn = PyCFunction_NewEx(def, capsule ? capsule.ptr() : nullptr, module);
  if (!fn) throw py::error_already_set();
  py::object getter = py::reinterpret_steal<py::object>(fn);
  // The property stores whatever the decorator returns, so that object has to be callable with the
  // instance.
  if (decorator) getter = decorator(getter);
  // Given None, property falls back on the getter's own docstring, which a decorator may have
  // supplied.
  py::object text = doc ? py::object(py::str(doc)) : py::object(py::none());
  set_on_class(cls, name,
               PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr(), Py_None,
                                            Py_None, text.ptr(), nullptr));
}

void add_getset(py::handle cls, const char* name, getter get, setter set, const char* doc, void* closure) {
  PyTypeObject* type = as_type(cls, "def_getset");
  auto* def = new PyGetSetDef{keep_text(name), get, set, keep_text(doc), closure};
  set_on_class(cls, name, PyDescr_NewGetSet(type, def));
}

void add_function(py::module_& module, const char* name, PyCFunction fn, const char* doc) {
  auto* def = new PyMethodDef{keep_text(name), fn, METH_FASTCALL | METH_KEYWORDS, keep_text(doc)};
  py::object module_name = module.attr("__name__");
  PyObject* f = PyCFunction_NewEx(def, module.ptr(), module_name.ptr());
  if (!f) throw py::error_already_set();
  // Drops the creating reference on return; the module keeps its own through the attribute.
  py::object owned = py::reinterpret_steal<py::object>(f);
  if (PyObject_SetAttrString(module.ptr(), name, f) != 0) throw py::error_already_set();
}

py::object def_like(const char* name, PyCFunction fn, const char* doc, py::handle module_name) {
  auto* def = new PyMethodDef{keep_text(name), fn, METH_FASTCALL | METH_KEYWORDS, keep_text(doc)};
  PyObject* f = PyCFunction_NewEx(def, nullptr, module_name.ptr());
  if (!f) throw py::error_already_set();
  py::object function = py::reinterpret_steal<py::object>(f);
  // A builtin function does not bind when read through an instance. This wrapper makes it bind, so
  // the instance arrives as the first positional argument while the C-level self stays null.
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (!method) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

std::string signed_doc(const Signature& sig, const char* bound, const char* doc) {
  // Checked while the caller's arguments are still being evaluated, so a refused table raises
  // before a definition is allocated or the class is touched.
  sig.check();
  return sig.doc_prefix(bound) + (doc ? doc : "");
}

py::object shown_as_def(const py::cpp_function& fn, const std::string& qualname, py::handle module_name) {
  std::string parameters, doc;
  // The parameter list can describe one function only, so an overload chain ends in the TypeError
  // too.
  if (!internals::pybind11_signature(fn.ptr(), &parameters, &doc)) {
    raise(PyExc_TypeError, qualname + ": not a single function of pybind11's dispatch");
  }
  return make_forwarder(fn, qualname, module_name, doc.empty() ? nullptr : doc.c_str(), parameters);
}

}  // namespace members_detail
}  // namespace orbisk
