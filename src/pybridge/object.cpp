#include "pybridge/object.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "pybridge/internals.h"

namespace orbisk {

PyObject* Name::make() const {
  PyObject* s = PyUnicode_InternFromString(text_);
  if (!s) throw py::error_already_set();
  obj_ = s;  // kept for the process
  return s;
}

py::handle Kept::load() const {
  if (!make_) raise(PyExc_SystemError, "a kept object was read before the module set it");
  py::object value = make_();
  return keep(std::move(value));
}

py::handle Kept::keep(py::object value) const {
  // The maker may run Python code, and another thread may have kept one meanwhile.
  if (!obj_) obj_ = value.release().ptr();
  return obj_;
}

void Kept::replace(py::object value) const {
  PyObject* old = obj_;
  obj_ = value.release().ptr();
  Py_XDECREF(old);
}

py::object get_optional(py::handle obj, const Name& name) {
  return py::reinterpret_steal<py::object>(internals::optional_attr(obj.ptr(), name.ptr()));
}

py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    py::object held = py::reinterpret_borrow<py::object>(mapping);
    PyObject* v = PyDict_GetItemWithError(held.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  static const Name get_name("get");
  return call_method(mapping, get_name, key, fallback);
}

namespace object_detail {
PyObject* make_keyword_names(std::initializer_list<const char*> names) {
  py::tuple tuple(names.size());
  Py_ssize_t i = 0;
  for (const char* name : names) {
    PyObject* text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
    PyTuple_SET_ITEM(tuple.ptr(), i++, text);
  }
  return tuple.release().ptr();
}

// An exact dict's miss (KeyError(key) itself, so a tuple key is not taken for
// the arguments) or failure.
void raise_missing_key(py::handle key) {
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key.ptr());
  if (exc) {
    PyErr_SetObject(PyExc_KeyError, exc);
    Py_DECREF(exc);
  }
  throw py::error_already_set();
}
}  // namespace object_detail

void put(py::handle container, py::handle key, py::handle value) {
  int r = PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                             : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
  if (r != 0) throw py::error_already_set();
}

void put(py::handle container, const char* key, py::handle value) {
  int r = PyDict_CheckExact(container.ptr()) ? PyDict_SetItemString(container.ptr(), key, value.ptr())
                                             : PyMapping_SetItemString(container.ptr(), key, value.ptr());
  if (r != 0) throw py::error_already_set();
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::string text_of(py::handle value) {
  py::object text = steal(PyObject_Str(value.ptr()));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // a lone surrogate raises UnicodeEncodeError
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

void log_event(py::handle logger, const Name& level, std::string_view event, py::handle extra) {
  py::str name(event.data(), event.size());
  call_method(logger, level, name, "extra"_kw = extra);
}

bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains(py::handle container, py::handle element) {
  int r = PySequence_Contains(container.ptr(), element.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object compare_object(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool compare(py::handle a, py::handle b, int op) { return truthy(compare_object(a, b, op)); }

bool is_nan(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  // PyObject_RichCompareBool short-cuts identical objects, so compare for real.
  py::object ne = py::reinterpret_steal<py::object>(PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE));
  if (!ne) throw py::error_already_set();
  return truthy(ne);
}

double as_double(py::handle value) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

double float_of(py::handle value) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (!f) throw py::error_already_set();
  double v = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return v;
}


void raise(py::handle exc_type, const std::string& message) {
  PyErr_SetObject(exc_type.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

void raise(PyObject* exc_type, const std::string& message) { raise(py::handle(exc_type), message); }

void raise_bare(PyObject* exc_type) {
  PyErr_SetNone(exc_type);
  throw py::error_already_set();
}

void raise_format(PyObject* exc_type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(exc_type, format, args);
  va_end(args);
  throw py::error_already_set();
}

void raise_instance(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void raise_from(const char* module, const char* name, const std::string& message) {
  py::object type = py::module_::import(module).attr(name);
  raise(type, message);
}

void raise_wrong_type(py::handle self, const char* class_name) {
  raise(PyExc_TypeError, std::string("an operation of '") + class_name + "' called on a '" +
                             Py_TYPE(self.ptr())->tp_name + "' object");
}

void raise_not_initialised(py::handle self) {
  raise(PyExc_AttributeError,
        std::string("'") + Py_TYPE(self.ptr())->tp_name + "' object is not initialised: __init__() was not called");
}

bool is_answerable(const py::error_already_set& caught) {
  return caught.matches(PyExc_Exception) && !caught.matches(PyExc_RecursionError) &&
         !caught.matches(PyExc_MemoryError);
}

py::object exception_of(const py::error_already_set& caught) {
  py::object value = caught.value();
  // The traceback fetched with the error is the whole of it.  Before 3.12 the
  // object's own __traceback__ is only what it was when the error last passed a
  // handler (a `finally`, a `with`, an `except` that raised it again): stale.
  if (caught.trace() && PyException_SetTraceback(value.ptr(), caught.trace().ptr()) != 0) {
    throw py::error_already_set();
  }
  return value;
}

HandlingException::HandlingException(const py::error_already_set& caught) {
#if PY_VERSION_HEX >= 0x030B0000
  // The handled exception is the object alone: it must carry its traceback, or
  // traceback.format_exc() and logging's exc_info show only its last line.
  saved_value_ = PyErr_GetHandledException();
  PyErr_SetHandledException(exception_of(caught).ptr());
#else
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
  PyObject* type = caught.type().inc_ref().ptr();
  PyObject* value = caught.value().inc_ref().ptr();
  PyObject* tb = caught.trace() ? caught.trace().inc_ref().ptr() : nullptr;
  PyErr_SetExcInfo(type, value, tb);
#endif
}

HandlingException::HandlingException(py::handle exception) {
#if PY_VERSION_HEX >= 0x030B0000
  saved_value_ = PyErr_GetHandledException();
  PyErr_SetHandledException(exception.ptr());
#else
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()));
  Py_INCREF(type);
  PyErr_SetExcInfo(type, exception.inc_ref().ptr(), PyException_GetTraceback(exception.ptr()));
#endif
}

HandlingException::~HandlingException() {
#if PY_VERSION_HEX >= 0x030B0000
  PyErr_SetHandledException(saved_value_);
  Py_XDECREF(saved_value_);
#else
  PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_);
#endif
}

py::object take_pending_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return py::reinterpret_steal<py::object>(value);
#endif
}

namespace {
PyObject* g_module_dict = nullptr;  // this extension module's namespace once set up

// `module` imported for a tie of the module named `needed_by`.  A missing piece of
// the platform (the engine, the package's pure-script modules) stays a
// ModuleNotFoundError for the same name whose text says where it comes from
// (orbisk._platform_missing); any other failure goes on as it is.
py::object import_tie(const char* module, py::handle needed_by) {
  try {
    return py::module_::import(module);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object explained;
    try {
      py::object said = py::module_::import("orbisk").attr("_platform_missing")(e.value(), needed_by);
      if (!said.is_none()) explained = said;
    } catch (py::error_already_set&) {
    }
    if (!explained) throw;
    raise_instance(explained);
  }
}

py::object module_name() {
  PyObject* name = g_module_dict ? PyDict_GetItemString(g_module_dict, "__name__") : nullptr;
  return name ? borrow(name) : py::str("a compiled module");
}
}  // namespace

py::handle Imported::load() const {
  py::object mod = import_tie(module_, module_name());
  py::object obj = attr_ ? mod.attr(attr_) : mod;
  // The import may run Python code, and another thread may have kept it meanwhile.
  if (!obj_) obj_ = obj.release().ptr();
  return obj_;
}

namespace {
// This extension module's Exports, in the order of their declarations, and its
// namespace once set up (the kit is linked into each module on its own).
std::vector<const Export*>& exports() {
  static auto* all = new std::vector<const Export*>();
  return *all;
}
}  // namespace

Export::Export(const char* name, const char* source) : name_(name), source_(source), key_(name) {
  exports().push_back(this);
}

void Export::set_all(py::module_& module) {
  g_module_dict = keep(module.attr("__dict__"));
  for (const Export* e : exports()) {
    std::string source(e->source_);
    std::size_t colon = source.find(':');
    py::object value = import_tie(source.substr(0, colon).c_str(), module_name());
    if (colon != std::string::npos) value = orbisk::get(value, py::str(source.substr(colon + 1)));
    if (PyObject_SetAttrString(module.ptr(), e->name_, value.ptr()) != 0) throw py::error_already_set();
  }
}

namespace {
// namespace[key] as a function reads a global; NameError when it is not there.
py::object global_in(PyObject* ns, const Name& key) {
  PyObject* value = ns ? PyDict_GetItemWithError(ns, key.ptr()) : nullptr;
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", key.c_str());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}
}  // namespace

py::object Export::get() const {
  unsigned long long tag;
  bool tagged = g_module_dict && internals::dict_version(g_module_dict, &tag);
  if (tagged && read_ && tag == read_tag_) return py::reinterpret_borrow<py::object>(read_);
  py::object value = global_in(g_module_dict, key_);
  if (tagged) {
    PyObject* old = read_;
    read_ = value.inc_ref().ptr();
    read_tag_ = tag;
    Py_XDECREF(old);
  }
  return value;
}

py::object ModuleGlobal::get() const {
  if (dict_ == nullptr) {
    py::object dict = py::module_::import(module_).attr("__dict__");
    if (dict_ == nullptr) dict_ = dict.release().ptr();  // the import may have let another thread set it
  }
  return global_in(dict_, key_);
}

bool interpreter_finalizing() { return internals::finalizing(); }

bool assertions_on() {
  static const Imported sys_module("sys");
  static const bool on = get(get(sys_module(), ORBISK_NAME("flags")), ORBISK_NAME("optimize")).cast<int>() == 0;
  return on;
}

void join_ending_thread(py::handle thread) {
  static const Imported threading_module("threading");
  // The guard the module takes while it prunes finished threads (3.10-3.12).
  py::object guard = get_optional(threading_module(), ORBISK_NAME("_shutdown_locks_lock"));
  if (guard) {
    // Held by another thread only for a moment; by this one, never released.
    if (!truthy(call_method(guard, ORBISK_NAME("acquire"), py::bool_(true), py::float_(0.05)))) return;
    call_method(guard, ORBISK_NAME("release"));
  }
  if (truthy(call_method(thread, ORBISK_NAME("is_alive")))) call_method(thread, ORBISK_NAME("join"));
}

}  // namespace orbisk
