// The two ways a module makes a class.
//
// 1. A Python-like class, ClassBuilder: built like a `class` statement from C++
//    callables; instances have a __dict__, weak references and the collector,
//    and behave as objects of a Python-defined class (descriptor precedence,
//    subclassing, vars()).  State lives in the instance's attributes.
//
//      ClassBuilder cls(m, "Localization", "doc");
//      cls.def("__init__", [](py::object self, py::object trans) {...},
//              py::arg("self"), py::arg("trans") = py::none());
//      py::object type = cls.finish();          // also sets m.Localization
//      def_method<localization_gettext>(type, "gettext");   // hot members: members.h
//
// 2. A typed core, TypedClass<T>: the C++ record T lives inside the Python
//    object (no separate allocation, no dictionary until one is needed), for
//    records made by the thousand and read per bar.  Where the engine gives a
//    Python base, make_engine_class joins the two into the public class.
//
//      struct Tick {                              // plain fields, py::object for Python values
//        py::object order_book_id, tick;
//        template <typename F> void for_each_object(F f) { f(order_book_id); f(tick); }
//      };
//      TypedClass<Tick> cls(m, "TickObject", doc);
//      cls.init<tick_init>().field<&Tick::order_book_id>("_order_book_id")
//         .subscript<tick_subscript>().repr<tick_repr>();
//      py::object type = cls.finish();           // also sets m.TickObject
//      Tick& t = inline_value<Tick>(self);       // TypeError / AttributeError
//
//    An object made by __new__ alone holds a default-constructed T but counts
//    as not initialised until __init__ ran: inline_value refuses it.  T lists
//    its py::object fields in for_each_object, so the cycle collector sees them.
//    Slot bodies are plain functions of py::handle, run under `guarded`.
#pragma once

#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "pybridge/members.h"

namespace orbisk {

// Instances of `cls` own something that cannot be shared or rebuilt (a live
// connection and the thread that reads it): copy.copy, copy.deepcopy and
// pickling raise TypeError, as they do for a socket, instead of making a copy
// whose finaliser closes the original's resource.  Registered with copyreg, so
// the class's own members stay as they are (copyreg looks the exact class up:
// a subclass registers itself).
void refuse_copies(py::handle cls);

// ===========================================================================
// Route 1: a Python-like class.
class ClassBuilder {
 public:
  ClassBuilder(py::module_& module, const char* name, const char* doc = nullptr, py::tuple bases = py::tuple());

  // An instance method through pybind11's dispatch (cold operations).  "__init__"
  // is accepted (pybind11 reserves that name for its own constructors, so the
  // C++ function is registered as "init").
  // Its parameters (py::arg, with defaults) are what inspect.signature shows.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(method_name(name)), extra..., guard_c_stack());
    ns_[name] = shown(fn, name);
    return *this;
  }
  // A class method: the callable receives the class first.
  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra..., guard_c_stack());
    ns_[name] = as_classmethod(shown(fn, name));
    return *this;
  }
  // A static method.
  template <typename F, typename... Extra>
  ClassBuilder& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra..., guard_c_stack());
    ns_[name] = py::staticmethod(shown(fn, name));
    return *this;
  }
  // A read-only property whose getter receives the instance.
  template <typename F>
  ClassBuilder& def_property_readonly(const char* name, F&& getter) {
    py::cpp_function fn(std::forward<F>(getter), py::name(name), guard_c_stack());
    ns_[name] = as_property(shown(fn, name));
    return *this;
  }
  // Any other class attribute (a value, None to switch an operation off, ...).
  ClassBuilder& attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
  }
  // A function of the class body through the kit's vectorcall trampoline, bound
  // as a `def` is (any object may come as the instance when it is called on the
  // class): Impl binds "self" first with its Signature (members.h,
  // members_detail::def_like_function).  Kept in the body's order among the namespace entries.
  template <FastMethod Impl>
  ClassBuilder& function(const Signature& sig, const char* doc = nullptr) {
    ns_[sig.name()] = members_detail::def_like_function<Impl>(sig, doc, ns_["__module__"]);
    return *this;
  }
  // Members through the interpreter's slots (members.h), added once the class
  // exists (before finish() returns), in this order, after the namespace entries.
  template <FastMethod Impl>
  ClassBuilder& method(const Signature& sig, const char* doc = nullptr) {
    after_.push_back([&sig, doc](py::handle cls) { def_method<Impl>(cls, sig, doc); });
    return *this;
  }
  template <FastMethod Impl>
  ClassBuilder& classmethod(const Signature& sig, const char* doc = nullptr) {
    after_.push_back([&sig, doc](py::handle cls) { ::orbisk::def_classmethod<Impl>(cls, sig, doc); });
    return *this;
  }
  template <FastMethod Impl>
  ClassBuilder& staticmethod(const Signature& sig, const char* doc = nullptr) {
    after_.push_back([&sig, doc](py::handle cls) { ::orbisk::def_staticmethod<Impl>(cls, sig, doc); });
    return *this;
  }
  template <Getter Fn>
  ClassBuilder& property(const char* name, const char* doc = nullptr) {
    after_.push_back([name, doc](py::handle cls) { def_property<Fn>(cls, name, doc); });
    return *this;
  }
  // __getattr__ (a fast method): called for every name that ordinary lookup
  // misses, as in a class statement.  The class's attribute slot does that
  // lookup without first making an AttributeError (which the interpreter's own
  // hook makes and discards on every miss); otherwise it is the interpreter's
  // hook: a __getattribute__ of the class is honoured, and subclasses defining
  // either get the interpreter's own.
  template <FastMethod Impl>
  ClassBuilder& getattr_after_lookup(const Signature& sig, const char* doc = nullptr) {
    after_.push_back([&sig, doc](py::handle cls) {
      def_method<Impl>(cls, sig, doc);
      install_getattr_hook(cls);
    });
    return *this;
  }
  // The metaclass (type by default), e.g. abc.ABCMeta for an abstract base.
  ClassBuilder& metaclass(py::object meta) {
    meta_ = std::move(meta);
    return *this;
  }
  // The class is no name of the module: a helper class that module code makes
  // for its own use, as a class statement inside a function would.
  ClassBuilder& unlisted() {
    listed_ = false;
    return *this;
  }
  // Creates the class and sets it on the module (unless unlisted).
  py::object finish();

 private:
  static const char* method_name(const char* name);
  // The function of the class body `name` as help() shows a def (members.h).
  py::object shown(const py::cpp_function& fn, const char* name) const;
  static py::object as_classmethod(py::handle fn);
  static py::object as_property(py::handle fget);
  static void install_getattr_hook(py::handle cls);

  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
  py::object meta_;
  bool listed_ = true;
  std::vector<std::function<void(py::handle)>> after_;
};

// ===========================================================================
// Route 2: a typed core inside the Python object.
struct InlineHead {
  PyObject_HEAD
  PyObject* dict;
  PyObject* weakrefs;
  bool initialised;
};
template <typename T>
struct InlineObject : InlineHead {
  T value;
};

// kOptional: a py::object field read and written like an attribute that may be
// missing: `del` empties it, and reading it empty raises AttributeError.
enum FieldAccess { kReadOnly, kReadWrite, kOptional };

namespace typed_detail {
PyTypeObject*& type_slot(const std::type_info& type);
// T's slot, found once when the module is loaded: reads on the hot path are two
// loads, with no initialisation check.
template <typename T>
inline PyTypeObject** const type_ref = &type_slot(typeid(T));
[[noreturn]] void raise_wrong_type(PyObject* self, PyTypeObject* type);
// `made_in_cpp`: Python cannot call the class nor derive from it, and the class
// is no name of the module.
py::object make_type(py::module_& module, const char* name, const char* doc, std::size_t size,
                     std::size_t dict_offset, std::size_t weaklist_offset, std::vector<PyType_Slot> slots,
                     bool made_in_cpp = false);
// `name` reaches the getter and setter as their closure.
void add_field(py::handle cls, const char* name, getter get, setter set, const char* doc);
// TypeError at import unless `cls` is the typed core's class `core` or derives from it.
void require_typed(py::handle cls, PyTypeObject* core, const char* member);
void add_field_property(py::handle cls, const char* name, PyCFunction fget, const char* doc);
// The interpreter's generic attribute read (for a getattr slot's fall-back).
py::object generic_getattr(py::handle self, py::handle name);
// What inspect.signature shows of the class: "(a, b=None)" (nothing for an
// empty text, a signature of the older form).
void sign_class(py::handle cls, const std::string& parameters);
// The same from the __init__ function in a class body (or a __new__): its
// parameters without the first (the instance, the class).
void sign_class_from_init(py::handle cls, py::handle init);
// A class made by type() over a pybind11 base with a dictionary takes the base's
// traverse, which visits the dictionary already (visiting it twice would hide
// cycles through it from the collector).  Typed cores need nothing.
void adopt_base_traverse(py::handle cls);

template <typename T>
InlineObject<T>* as_inline(PyObject* self) {
  return reinterpret_cast<InlineObject<T>*>(self);
}

template <typename T, typename = void>
struct HasObjects : std::false_type {};
template <typename T>
struct HasObjects<T, std::void_t<decltype(std::declval<T&>().for_each_object([](py::object&) {}))>>
    : std::true_type {};

template <typename T>
PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  try {
    new (&as_inline<T>(self)->value) T();
  } catch (...) {
    // The record was never made: free the bare object without its destructor.
    as_inline<T>(self)->initialised = false;
    Py_TYPE(self)->tp_free(self);
    Py_DECREF(type);
    return set_python_error();
  }
  as_inline<T>(self)->initialised = false;
  return self;
}

// __init__ without a body: no arguments; the record starts afresh.
template <typename T>
int tp_init_plain(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_Format(PyExc_TypeError, "%s.__init__() takes no arguments", Py_TYPE(self)->tp_name);
    return -1;
  }
  return guarded_int([&] {
    T fresh;
    std::swap(as_inline<T>(self)->value, fresh);
    as_inline<T>(self)->initialised = true;
    return 0;
  });
}

template <typename T, void (*F)(py::handle, T&, PyObject*, PyObject*)>
int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_int([&] {
    F(self, as_inline<T>(self)->value, args, kwargs);
    as_inline<T>(self)->initialised = true;
    return 0;
  });
}

template <typename T>
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_inline<T>(self)->dict);
  if constexpr (HasObjects<T>::value) {
    int r = 0;
    as_inline<T>(self)->value.for_each_object([&](py::object& field) {
      if (!r && field) r = visit(field.ptr(), arg);
    });
    return r;
  }
  return 0;
}

template <typename T>
int tp_clear(PyObject* self) {
  Py_CLEAR(as_inline<T>(self)->dict);
  if constexpr (HasObjects<T>::value) {
    // None, not null: code reading the record afterwards still sees an object.
    as_inline<T>(self)->value.for_each_object([](py::object& field) {
      py::object old = std::move(field);
      field = py::none();
    });
  }
  return 0;
}

template <typename T>
void tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_inline<T>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(as_inline<T>(self)->dict);
  as_inline<T>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Slot trampolines over bodies of py::handle.
template <Getter F>
PyObject* unary(PyObject* self) {
  return guarded([self] { return F(self); });
}
template <py::object (*F)(py::handle, py::handle)>
PyObject* binary(PyObject* self, PyObject* other) {
  return guarded([&] { return F(self, other); });
}
template <py::object (*F)(py::handle, py::handle, int)>
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&] { return F(self, other, op); });
}
template <Py_ssize_t (*F)(py::handle)>
Py_ssize_t length(PyObject* self) {
  try {
    check_c_stack();
    return F(self);
  } catch (...) {
    set_python_error();
    return -1;
  }
}
template <py::object (*F)(py::handle, Py_ssize_t)>
PyObject* sequence_item(PyObject* self, Py_ssize_t i) {
  return guarded([&] { return F(self, i); });
}
template <bool (*F)(py::handle, py::handle)>
int contains(PyObject* self, PyObject* item) {
  return guarded_int([&] { return F(self, item) ? 1 : 0; });
}
// Iteration ends when the body returns a null object with no error set.
template <Getter F>
PyObject* iternext(PyObject* self) {
  try {
    check_c_stack();
    return F(self).release().ptr();
  } catch (...) {
    return set_python_error();
  }
}
template <py::object (*F)(py::handle, PyObject*, PyObject*)>
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return F(self, args, kwargs); });
}

// Field codecs: how a C++ field reads and writes as a Python value.
template <typename V, typename = void>
struct Codec;
template <>
struct Codec<py::object> {
  static PyObject* get(const py::object& v) {
    PyObject* r = v ? v.ptr() : Py_None;
    Py_INCREF(r);
    return r;
  }
  static void set(py::object& field, py::handle v) { field = py::reinterpret_borrow<py::object>(v); }
};
template <>
struct Codec<double> {
  static PyObject* get(double v) { return PyFloat_FromDouble(v); }
  // Numbers only (int, float, anything with __float__ or __index__): text is refused.
  static void set(double& field, py::handle v) { field = as_double(v); }
};
template <>
struct Codec<bool> {
  static PyObject* get(bool v) { return PyBool_FromLong(v); }
  static void set(bool& field, py::handle v) { field = truthy(v); }
};
template <typename V>
struct Codec<V, std::enable_if_t<std::is_integral<V>::value && !std::is_same<V, bool>::value>> {
  static PyObject* get(V v) {
    if constexpr (std::is_signed<V>::value) return PyLong_FromLongLong(v);
    return PyLong_FromUnsignedLongLong(v);
  }
  static void set(V& field, py::handle v) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || static_cast<long long>(static_cast<V>(x)) != x) raise(PyExc_OverflowError, "value out of range");
    field = static_cast<V>(x);
  }
};

template <typename P>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

template <auto Field, bool kMayBeEmpty = false>
PyObject* field_get(PyObject* self, void* name) noexcept {
  using T = typename MemberOf<decltype(Field)>::Class;
  using V = typename MemberOf<decltype(Field)>::Value;
  // The getset descriptor has checked the type.
  InlineObject<T>* obj = as_inline<T>(self);
  if (!obj->initialised) {
    return guarded([self]() -> py::object { raise_not_initialised(self); });
  }
  if constexpr (kMayBeEmpty) {
    if (!(obj->value.*Field)) {
      PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                   static_cast<const char*>(name));
      return nullptr;
    }
  }
  return Codec<V>::get(obj->value.*Field);
}

template <auto Field, bool kMayBeEmpty = false>
int field_set(PyObject* self, PyObject* v, void* name) noexcept {
  using T = typename MemberOf<decltype(Field)>::Class;
  using V = typename MemberOf<decltype(Field)>::Value;
  return guarded_int([&] {
    InlineObject<T>* obj = as_inline<T>(self);
    if (!obj->initialised) raise_not_initialised(self);
    if (v == nullptr) {
      if constexpr (kMayBeEmpty) {
        if (!(obj->value.*Field)) raise(PyExc_AttributeError, static_cast<const char*>(name));
        py::object old = std::move(obj->value.*Field);
        obj->value.*Field = py::object();
        return 0;
      }
      raise(PyExc_AttributeError, "can't delete attribute");
    }
    // Converted first, then written: a refused value changes nothing.
    V value{};
    Codec<V>::set(value, v);
    std::swap(obj->value.*Field, value);
    return 0;
  });
}
}  // namespace typed_detail

// The record inside `self` when it is an initialised instance of T's class (or
// a subclass), else nullptr.  These three run on every read of a typed core:
// always inlined.
template <typename T>
[[gnu::always_inline]] inline T* inline_ptr(py::handle self) {
  PyTypeObject* type = *typed_detail::type_ref<T>;
  if (!type || !PyObject_TypeCheck(self.ptr(), type)) return nullptr;
  InlineObject<T>* obj = typed_detail::as_inline<T>(self.ptr());
  return obj->initialised ? &obj->value : nullptr;
}

// The record inside `self`: TypeError for an object of another class,
// AttributeError for one whose __init__ never ran.
template <typename T>
[[gnu::always_inline]] inline T& inline_value(py::handle self) {
  PyTypeObject* type = *typed_detail::type_ref<T>;
  if (!type || !PyObject_TypeCheck(self.ptr(), type)) typed_detail::raise_wrong_type(self.ptr(), type);
  InlineObject<T>* obj = typed_detail::as_inline<T>(self.ptr());
  if (!obj->initialised) raise_not_initialised(self);
  return obj->value;
}

// For a member that reads nothing of its record but must refuse, before it does
// anything, what is no record of T (inline_value's errors).
template <typename T>
[[gnu::always_inline]] inline void require_record(py::handle self) {
  static_cast<void>(inline_value<T>(self));
}

// The class made for T (borrowed); nullptr before TypedClass<T>::finish.
template <typename T>
[[gnu::always_inline]] inline PyTypeObject* inline_type() {
  return *typed_detail::type_ref<T>;
}

// A new, initialised object of exactly T's class holding a default T (for class
// operations that make records without running a subclass's __init__).
template <typename T>
py::object new_inline() {
  PyTypeObject* type = inline_type<T>();
  py::object self = py::reinterpret_steal<py::object>(typed_detail::tp_new<T>(type, nullptr, nullptr));
  if (!self) throw py::error_already_set();
  typed_detail::as_inline<T>(self.ptr())->initialised = true;
  return self;
}

template <typename T>
class TypedClass {
 public:
  using InitFn = void (*)(py::handle self, T& value, PyObject* args, PyObject* kwargs);

  TypedClass(py::module_& module, const char* name, const char* doc = nullptr)
      : module_(module), name_(name), doc_(doc ? doc : "") {}

  // __init__(self, ...): binds its arguments with a Signature; on success the
  // object counts as initialised.  Without it, __init__ takes no arguments and
  // starts the record afresh.
  // `sig` (without self) is what F binds with and what inspect.signature shows
  // of the class.
  template <InitFn F>
  TypedClass& init(const Signature& sig) {
    sig.check();
    init_ = reinterpret_cast<void*>(&typed_detail::tp_init<T, F>);
    init_sig_ = &sig;
    return *this;
  }
  template <Getter F>
  TypedClass& repr() {
    return slot(Py_tp_repr, &typed_detail::unary<F>);
  }
  template <Getter F>
  TypedClass& str() {
    return slot(Py_tp_str, &typed_detail::unary<F>);
  }
  // Attribute reads: the body serves the names it knows and hands the rest to
  // generic_getattr(self, name).
  template <py::object (*F)(py::handle, py::handle)>
  TypedClass& getattr() {
    return slot(Py_tp_getattro, &typed_detail::binary<F>);
  }
  template <py::object (*F)(py::handle, py::handle)>
  TypedClass& subscript() {
    return slot(Py_mp_subscript, &typed_detail::binary<F>);
  }
  template <Py_ssize_t (*F)(py::handle)>
  TypedClass& length() {
    return slot(Py_mp_length, &typed_detail::length<F>);
  }
  // Item `i` by position, the sequence protocol: iteration (until IndexError)
  // and, where no subscript is given, indexing by whole numbers.
  template <py::object (*F)(py::handle, Py_ssize_t)>
  TypedClass& sequence_item() {
    return slot(Py_sq_item, &typed_detail::sequence_item<F>);
  }
  template <bool (*F)(py::handle, py::handle)>
  TypedClass& contains() {
    return slot(Py_sq_contains, &typed_detail::contains<F>);
  }
  template <Getter F>
  TypedClass& iter() {
    return slot(Py_tp_iter, &typed_detail::unary<F>);
  }
  // An iterator's next: a null object (no error) ends the iteration.
  template <Getter F>
  TypedClass& next() {
    return slot(Py_tp_iternext, &typed_detail::iternext<F>);
  }
  // The iterator protocol's __iter__ returning the object itself.
  TypedClass& self_iter() { return slot(Py_tp_iter, &PyObject_SelfIter); }
  template <py::object (*F)(py::handle, py::handle, int)>
  TypedClass& richcompare() {
    return slot(Py_tp_richcompare, &typed_detail::richcompare<F>);
  }
  template <py::object (*F)(py::handle, PyObject*, PyObject*)>
  TypedClass& call() {
    return slot(Py_tp_call, &typed_detail::call<F>);
  }
  // Instances are made by the module only (new_inline<T>), as the interpreter's
  // own iterators are: calling the class raises TypeError, no class derives from
  // it, and it is no name of the module.
  TypedClass& made_in_cpp() {
    made_in_cpp_ = true;
    return *this;
  }

  // Creates the class, guards its pickling and sets it on the module (unless
  // made_in_cpp).  Members
  // (fields below, members.h for methods and properties) are added afterwards,
  // in the order of the class body.
  py::object finish() {
    std::vector<PyType_Slot> slots = slots_;
    if (!made_in_cpp_) {
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(&typed_detail::tp_new<T>)});
      slots.push_back({Py_tp_init, init_ ? init_ : reinterpret_cast<void*>(&typed_detail::tp_init_plain<T>)});
    }
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&typed_detail::tp_dealloc<T>)});
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&typed_detail::tp_traverse<T>)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&typed_detail::tp_clear<T>)});
    py::object cls = typed_detail::make_type(module_, name_, doc_.empty() ? nullptr : doc_.c_str(),
                                             sizeof(InlineObject<T>), offsetof(InlineHead, dict),
                                             offsetof(InlineHead, weakrefs), std::move(slots), made_in_cpp_);
    typed_detail::type_slot(typeid(T)) = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!made_in_cpp_) typed_detail::sign_class(cls, init_sig_ ? init_sig_->parameters() : std::string("()"));
    return cls;
  }

 private:
  template <typename Fn>
  TypedClass& slot(int id, Fn fn) {
    slots_.push_back({id, reinterpret_cast<void*>(fn)});
    return *this;
  }

  py::module_ module_;
  const char* name_;
  std::string doc_;
  void* init_ = nullptr;
  const Signature* init_sig_ = nullptr;
  bool made_in_cpp_ = false;
  std::vector<PyType_Slot> slots_;
};

// A getset descriptor over a field of the typed core (py::object, double, bool
// or an integer): about as fast as an instance attribute.  A write converts
// first and changes nothing when the value is refused.
template <auto Field>
void def_field(py::handle cls, const char* name, FieldAccess access = kReadOnly, const char* doc = nullptr) {
  using T = typename typed_detail::MemberOf<decltype(Field)>::Class;
  using V = typename typed_detail::MemberOf<decltype(Field)>::Value;
  typed_detail::require_typed(cls, inline_type<T>(), name);
  if constexpr (std::is_same<V, py::object>::value) {
    if (access == kOptional) {
      typed_detail::add_field(cls, name, &typed_detail::field_get<Field, true>, &typed_detail::field_set<Field, true>,
                              doc);
      return;
    }
  } else {
    if (access == kOptional) raise(PyExc_TypeError, std::string("field '") + name + "' cannot be empty");
  }
  typed_detail::add_field(cls, name, &typed_detail::field_get<Field>,
                          access == kReadWrite ? &typed_detail::field_set<Field> : nullptr, doc);
}

// A `property` reading a py::object field of the typed core.
namespace typed_detail {
template <auto Field>
PyObject* field_property(PyObject*, PyObject* self) noexcept {
  using T = typename MemberOf<decltype(Field)>::Class;
  using V = typename MemberOf<decltype(Field)>::Value;
  return guarded([self] { return py::reinterpret_steal<py::object>(Codec<V>::get(inline_value<T>(self).*Field)); });
}
}  // namespace typed_detail
template <auto Field>
void def_field_property(py::handle cls, const char* name, const char* doc = nullptr) {
  typed_detail::add_field_property(cls, name, &typed_detail::field_property<Field>, doc);
}

// The interpreter's generic attribute read, for a getattr slot's fall-back.
inline py::object generic_getattr(py::handle self, py::handle name) { return typed_detail::generic_getattr(self, name); }

// ---------------------------------------------------------------------------
// A public class whose bases are an engine (Python) class and a typed core:
// type(name, (engine_base, core), body).  `init` (a C++ callable taking the new
// object first, with pybind11 argument annotations `extra`) becomes __init__
// and must run the core's __init__ and normally the engine base's.  The entries
// of `body` (flags, lists, "__doc__", ...) come first in the class namespace.
// The class is set on `module`.
template <typename Init, typename... Extra>
py::object make_engine_class(py::module_& module, const char* name, py::handle engine_base, py::handle core,
                             py::dict body, Init&& init, const Extra&... extra) {
  py::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  for (auto item : body) ns[item.first] = item.second;
  // Named apart from "__init__": pybind11 treats functions of that name as its own
  // placement constructors.
  py::cpp_function fn(std::forward<Init>(init), py::name("init"), extra..., guard_c_stack());
  py::object shown = members_detail::shown_as_def(fn, std::string(name) + ".__init__", ns["__module__"]);
  ns["__init__"] = shown;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name), py::make_tuple(engine_base, core), ns);
  typed_detail::adopt_base_traverse(cls);
  typed_detail::sign_class_from_init(cls, shown);
  module.attr(name) = cls;
  return cls;
}

}  // namespace orbisk
