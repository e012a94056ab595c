// Objects: the one owned reference (py::object), names interned once, reads,
// writes and calls by name, truth, comparisons and conversions that raise, and
// module-level names.  What to use for what: src/pybridge/README.md.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orbisk {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Names, interned on first use (with the GIL held) and kept for the process, so
// each read by name hits the interpreter's attribute cache.  Either at the point
// of use, ORBISK_NAME("last_quantity"), or as a named constant shared by several
// places, `const Name kLastQuantity("last_quantity");`.  Never a positional table.
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* ptr() const { return obj_ ? obj_ : make(); }
  const char* c_str() const { return text_; }
  operator py::handle() const { return ptr(); }

 private:
  PyObject* make() const;
  const char* text_;
  mutable PyObject* obj_ = nullptr;
};

#define ORBISK_NAME(text)                          \
  ([]() -> const ::orbisk::Name& {                 \
    static const ::orbisk::Name orbisk_name(text); \
    return orbisk_name;                            \
  }())

// ---------------------------------------------------------------------------
// Objects a module keeps for the life of the process: what it makes at import
// (a class, a table, a bound method of a library) or on first use (an encoder,
// a constant).  Never released: a release at exit would run after the
// interpreter has ended.  No guard either: a C++ static whose initialiser calls
// Python could wait for another thread that waits for the GIL.
//
//   const Kept g_nandict;                         // set by the module body:
//   g_nandict.keep(nan_dict);                     //   once, at import
//   const Kept kEncoder([] { return call(json_encoder()); });   // made on first use
//   call_method(kEncoder(), ORBISK_NAME("encode"), row);
//
// Constant-initialised (no code runs when the module loads), so a function may
// declare one as `static const Kept`.  What comes from another module is an
// Imported; C++ state that holds objects (a memo) is a KeptState.
class Kept {
 public:
  constexpr Kept() = default;
  template <typename Make>
    requires(std::is_empty_v<Make> && std::is_invocable_v<const Make&>)
  constexpr explicit Kept(Make) : make_(&made<Make>) {}

  // The object, made on first use by the maker; a Kept without a maker that the
  // module has not set yet raises SystemError.
  py::handle get() const { return obj_ ? py::handle(obj_) : load(); }
  py::handle operator()() const { return get(); }
  // Whether it is there yet (nothing is made).
  bool is_set() const { return obj_ != nullptr; }
  // Keeps `value` unless an object is kept already (the first one stays, so a
  // handle read before stays good); answers the kept object.
  py::handle keep(py::object value) const;
  // Keeps `value` in place of the object kept before, which is released: for a
  // cache of one entry whose readers hold what they read.
  void replace(py::object value) const;

 private:
  template <typename Make>
  static py::object made() {
    return py::object(Make{}());
  }
  py::handle load() const;
  py::object (*make_)() = nullptr;
  mutable PyObject* obj_ = nullptr;
};

// C++ state a module keeps for the process (a memo whose entries hold objects,
// a host object other modules call): made on first use, never destroyed, for the
// reason Kept gives.
//   const KeptState<Memory> g_memory;   g_memory->push_back(...);
template <typename T>
class KeptState {
 public:
  constexpr KeptState() = default;
  T& get() const {
    if (!state_) state_ = new T();
    return *state_;
  }
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }

 private:
  mutable T* state_ = nullptr;
};

// ---------------------------------------------------------------------------
// References from the C API.  steal(PyObject_Str(x)) owns a new reference and
// raises the pending error when the call failed (returned null), so a failure
// never travels on as a null object; borrow(h) takes a reference of its own.
inline py::object steal(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// ---------------------------------------------------------------------------
// Reads, writes and calls.  Every failure raises the pending Python error as
// py::error_already_set.

// obj.name
inline py::object get(py::handle obj, const Name& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// obj.name for a name that is already a text object (a key read from data).
inline py::object get(py::handle obj, py::handle name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// getattr(obj, name, None) without making an AttributeError on the way: a null
// object when obj has no such attribute.
py::object get_optional(py::handle obj, const Name& name);
// hasattr(obj, name)
inline bool has(py::handle obj, const Name& name) { return static_cast<bool>(get_optional(obj, name)); }
// obj.name = value
inline void set(py::handle obj, const Name& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
// container[key]; the container is held during the lookup (its __getitem__ or a
// key's __eq__ may drop its owner's reference).  KeyError names the key.
// Inline: records are read this way on every bar.
namespace object_detail {
[[noreturn]] void raise_missing_key(py::handle key);
}  // namespace object_detail
inline py::object item(py::handle container, py::handle key) {
  py::object held = py::reinterpret_borrow<py::object>(container);
  if (PyDict_CheckExact(held.ptr())) {
    PyObject* v = PyDict_GetItemWithError(held.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    object_detail::raise_missing_key(key);
  }
  PyObject* v = PyObject_GetItem(held.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Calls.  fn(args...) by vectorcall, keywords last and written as in Python:
//   call(frame_type(), block, "index"_kw = index, "copy"_kw = false)
// is DataFrame(block, index=index, copy=False).  An argument is a Python object
// (a handle, an object, a Name) or a C++ value that pybind11 converts (a number,
// a bool, a text).  Each set of keyword names is one tuple of interned texts,
// made on first use and kept, so a call with keywords costs what the
// interpreter's own call costs; never a kwnames tuple or py::arg by hand.
namespace object_detail {
template <std::size_t N>
struct KeywordText {
  char text[N];
  constexpr KeywordText(const char (&s)[N]) {  // NOLINT: a literal becomes the template argument
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};
}  // namespace object_detail

// `"name"_kw = value`: a keyword argument of call and call_method.  It refers to
// the value for the length of the call's full expression.
template <object_detail::KeywordText Text, typename T>
struct KeywordArg {
  const T& value;
};
template <object_detail::KeywordText Text>
struct Keyword {
  template <typename T>
  KeywordArg<Text, T> operator=(const T& value) const {  // NOLINT: `"name"_kw = value` as in pybind11
    return {value};
  }
};
template <object_detail::KeywordText Text>
constexpr Keyword<Text> operator""_kw() {
  return {};
}

namespace object_detail {
template <typename T>
struct IsKeyword : std::false_type {};
template <KeywordText Text, typename T>
struct IsKeyword<KeywordArg<Text, T>> : std::true_type {};
template <typename T>
constexpr bool is_keyword = IsKeyword<T>::value;

// An argument as the call passes it: a Python object as it is (borrowed), a C++
// value converted (owned for the call).
template <typename T>
decltype(auto) argument(const T& value) {
  if constexpr (is_keyword<T>) {
    return argument(value.value);
  } else if constexpr (std::is_convertible_v<const T&, py::handle>) {
    return py::handle(value);
  } else {
    return py::object(py::cast(value));
  }
}

// The keyword names of a call, one kept tuple per set.
PyObject* make_keyword_names(std::initializer_list<const char*> names);
template <KeywordText... Texts>
struct KeywordNames {
  static PyObject* get() {
    static const Kept names([] { return py::reinterpret_steal<py::object>(make_keyword_names({Texts.text...})); });
    return names().ptr();
  }
};
template <typename Names, typename... Args>
struct CollectNames {
  using type = Names;
};
template <KeywordText... Texts, typename A, typename... Rest>
struct CollectNames<KeywordNames<Texts...>, A, Rest...> : CollectNames<KeywordNames<Texts...>, Rest...> {};
template <KeywordText... Texts, KeywordText Text, typename T, typename... Rest>
struct CollectNames<KeywordNames<Texts...>, KeywordArg<Text, T>, Rest...>
    : CollectNames<KeywordNames<Texts..., Text>, Rest...> {};

template <typename... Args>
constexpr std::size_t keyword_count() {
  return (std::size_t{is_keyword<Args>} + ... + 0);
}
// Keywords stand after every positional argument, as in Python.
template <typename... Args>
constexpr bool keywords_last() {
  bool seen = false, ok = true;
  ((seen = seen || is_keyword<Args>, ok = ok && (!seen || is_keyword<Args>)), ...);
  return ok;
}
template <typename... Args>
PyObject* keyword_names() {
  if constexpr (keyword_count<Args...>() == 0) {
    return nullptr;
  } else {
    return CollectNames<KeywordNames<>, Args...>::type::get();
  }
}

inline PyObject* pointer_of(py::handle h) { return h.ptr(); }

// Vectorcall of fn (or of the method `method`, the first argument being the
// object) with the arguments and keywords of `args`.
template <bool kMethod, typename... Args>
py::object vectorcall(PyObject* target, const Args&... args) {
  static_assert(keywords_last<Args...>(), "keyword arguments come after the positional ones");
  constexpr std::size_t kKeywords = keyword_count<Args...>();
  constexpr std::size_t kPositional = sizeof...(Args) - kKeywords;
  auto held = std::tuple<decltype(argument(args))...>(argument(args)...);
  PyObject* r = std::apply(
      [&](const auto&... value) {
        PyObject* argv[] = {nullptr, pointer_of(value)...};
        if constexpr (kMethod) {
          return PyObject_VectorcallMethod(target, argv + 1, (kPositional) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           keyword_names<Args...>());
        } else {
          return PyObject_Vectorcall(target, argv + 1, kPositional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     keyword_names<Args...>());
        }
      },
      held);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
}  // namespace object_detail

// fn(args..., name=value...)
template <typename... Args>
py::object call(py::handle fn, const Args&... args) {
  return object_detail::vectorcall<false>(fn.ptr(), args...);
}
// fn(*args, **kwargs) for a tuple and a dict already made (kwargs may be null):
// a wrapper handing its own arguments on.
inline py::object call_with(py::handle fn, py::handle args, py::handle kwargs) {
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// obj.name(args..., name=value...) without a bound-method object.
template <typename... Args>
py::object call_method(py::handle obj, const Name& name, const Args&... args) {
  return object_detail::vectorcall<true>(name.ptr(), obj, args...);
}

// container[key] = value (an exact dict without a method call).
void put(py::handle container, py::handle key, py::handle value);
void put(py::handle container, const char* key, py::handle value);
// isinstance(obj, cls)
bool is_instance(py::handle obj, py::handle cls);
// str(value) as UTF-8 text.
std::string text_of(py::handle value);

// An operator event: logger.<level>(event, extra=extra), the event a short
// name ("recv_packet_fail") and `extra` the mapping of its fields; level is the
// logger's operation ("info", "warn", "error", "debug").
void log_event(py::handle logger, const Name& level, std::string_view event, py::handle extra);

// ---------------------------------------------------------------------------
// Truth and comparisons, as the interpreter's `if`, `==` and `in`.
bool truthy(py::handle value);
// a == b (identical objects are equal, as in the interpreter's containers).
bool equals(py::handle a, py::handle b);
bool contains(py::handle container, py::handle element);
// `a <op> b` tested for truth (op: Py_LT, Py_EQ, ...), as `if a < b:` does:
// identical objects are compared for real (NaN == NaN is false here).
bool compare(py::handle a, py::handle b, int op);
// `a <op> b` itself: NumPy and pandas answer element by element.
py::object compare_object(py::handle a, py::handle b, int op);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline bool is_nan(double v) { return std::isnan(v); }
// True for any object that does not equal itself (float NaN, NumPy NaN, ...).
bool is_nan(py::handle value);

// ---------------------------------------------------------------------------
// Conversions.
// A real number (int, float, NumPy scalar, anything with __float__ or __index__);
// TypeError for text, None and other objects, as the interpreter's arithmetic.
double as_double(py::handle value);
// float(value): numbers and numeric text.
double float_of(py::handle value);

// ---------------------------------------------------------------------------
// Raising.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
// An exception without arguments (its text is empty).
[[noreturn]] void raise_bare(PyObject* exc_type);
// A message made as PyErr_Format makes it (%s, %d, %zd, %R for repr(), %S for
// str(), %U for a text object, ...): raise_format(PyExc_KeyError, "unknown
// market %R, expected one of %s", market, "STOCK, FUTURES").
[[noreturn]] void raise_format(PyObject* exc_type, const char* format, ...);
// `raise exc` for an exception instance.
[[noreturn]] void raise_instance(py::handle exc);
// module.name(message), e.g. the package's APIException.
[[noreturn]] void raise_from(const char* module, const char* name, const std::string& message);
// TypeError for an operation of `class_name` reached with a foreign object.
[[noreturn]] void raise_wrong_type(py::handle self, const char* class_name);
// AttributeError for an object whose __init__ never ran (made by __new__ alone).
[[noreturn]] void raise_not_initialised(py::handle self);
// True when the pending error is `a` or `b` (subclasses included).
inline bool pending_is(PyObject* a, PyObject* b = nullptr) {
  return PyErr_ExceptionMatches(a) || (b && PyErr_ExceptionMatches(b));
}
// True for a failure that an operation may answer itself (a failure result, a
// fallback, another attempt): an Exception, but neither a RecursionError (whoever
// takes the answer starts the same recursion again, so the work grows with every
// level that answers) nor a MemoryError (another way would only run out again).
bool is_answerable(const py::error_already_set& caught);

// Runs the enclosing scope as the body of an `except` clause: an exception that
// Python code raises meanwhile gets `caught` as its __context__, as in
//   try: ... except KeyError: compute()
class HandlingException {
 public:
  explicit HandlingException(const py::error_already_set& caught);
  // For an exception object taken with take_pending_exception().
  explicit HandlingException(py::handle exception);
  ~HandlingException();
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;

 private:
  PyObject* saved_type_ = nullptr;
  PyObject* saved_value_ = nullptr;
  PyObject* saved_tb_ = nullptr;
};

// An operation that answers a failure itself (a failure result, a fallback, a
// message instead of the error): `answer_failure(body, answer)` runs body() and,
// for a failure that is_answerable allows, gives answer(caught) instead, run as
// the body of `except Exception as caught:` (HandlingException); any other
// failure goes on to the caller as it is.  The answer may take the caught error
// or nothing, and may raise (an error of its own gets `caught` as context):
//   return answer_failure([&] { return call(fetch, key); },
//                         [&](const py::error_already_set& caught) { log(caught); return py::none(); });
// answer_failure(body, which, answer) answers only the failures for which
// which(caught) is true as well (a storage error that must reach the caller).
// C++ exceptions pass untouched.
template <typename Body, typename Which, typename Answer>
auto answer_failure(Body&& body, Which&& which, Answer&& answer) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set& caught) {
    if (!is_answerable(caught) || !which(static_cast<const py::error_already_set&>(caught))) throw;
    HandlingException handling(caught);
    if constexpr (std::is_invocable_v<Answer, const py::error_already_set&>) {
      return std::forward<Answer>(answer)(static_cast<const py::error_already_set&>(caught));
    } else {
      return std::forward<Answer>(answer)();
    }
  }
}
template <typename Body, typename Answer>
auto answer_failure(Body&& body, Answer&& answer) -> decltype(body()) {
  return answer_failure(std::forward<Body>(body), [](const py::error_already_set&) { return true; },
                        std::forward<Answer>(answer));
}

// The pending error as its exception object (normalised, with its traceback),
// clearing it: cheaper than a py::error_already_set where a failure is expected.
py::object take_pending_exception();

// The exception object of a caught error with its traceback attached, as an
// `except ... as e` clause sees it (before 3.12 the error keeps its traceback
// apart from the object): what to store, log or hand to Python code.
py::object exception_of(const py::error_already_set& caught);

// container[key], or `fallback(caught)` when the lookup fails with KeyError or
// ValueError, the failures by which a record says it lacks a value; the fallback
// runs as the body of `except (KeyError, ValueError) as caught` (raise_instance
// (caught) raises it again).  Other failures raise.  No C++ exception is thrown
// on the way to the fallback, so a read that falls back on every call (a value
// kept beside a record that lacks it) costs what the same try/except costs in
// Python.
template <typename Fallback>
py::object item_or(py::handle container, py::handle key, Fallback&& fallback) {
  py::object held = py::reinterpret_borrow<py::object>(container);
  PyObject* v = PyObject_GetItem(held.ptr(), key.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!pending_is(PyExc_KeyError, PyExc_ValueError)) throw py::error_already_set();
  py::object caught = take_pending_exception();
  HandlingException handling(caught);
  return std::forward<Fallback>(fallback)(py::handle(caught));
}

// ---------------------------------------------------------------------------
// mapping.get(key, fallback): an exact dict is read without a method call (the
// rows that peers send); any other mapping through its own `get`.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback);

// thread.join() for a `threading.Thread` that has been told to end, unless this
// thread holds the threading module's shutdown-lock guard: a collection inside
// the module's own lock upkeep can run a finalizer that closes something, and a
// join there would wait on that lock for ever.  The thread then ends on its own.
void join_ending_thread(py::handle thread);

// True once the interpreter finalises: modules are being torn down and nothing
// can be imported.  A finaliser (__del__) that would import, log or join
// threads does nothing then; the process is ending and the system closes what
// is left.
bool interpreter_finalizing();

// True unless Python runs with -O: `assert` statements of the system's Python
// code run, so C++ that stands for them checks too.  Read once; the flag is
// fixed for the life of the interpreter.
bool assertions_on();

// ---------------------------------------------------------------------------
// Module-level names.
//
// A constant imported once, on first use, and kept for the process (library
// functions and classes that never change; enumerations and the environment are
// Exports, read through the module's name):
//   const Imported abc_meta("abc", "ABCMeta");   abc_meta()
// Modules live until the interpreter exits, so the reference is never released.
class Imported {
 public:
  constexpr Imported(const char* module, const char* attr = nullptr) : module_(module), attr_(attr) {}
  py::handle get() const { return obj_ ? py::handle(obj_) : load(); }
  py::handle operator()() const { return get(); }
  template <typename... Args>
  py::object call(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

 private:
  py::handle load() const;
  const char* module_;
  const char* attr_;
  mutable PyObject* obj_ = nullptr;
};

// A name read from a module's namespace at each use, as a Python function reads
// its globals: replacing it (a test's monkeypatch, a caller's override)
// redirects later uses.  A missing name raises NameError.
//   const ModuleGlobal environment("orbisk.mod.stock.tick", "Environment");
class ModuleGlobal {
 public:
  constexpr ModuleGlobal(const char* module, const char* name) : module_(module), key_(name) {}
  py::object get() const;
  py::object operator()() const { return get(); }

 private:
  const char* module_;
  mutable PyObject* dict_ = nullptr;  // the module's namespace, kept for the process
  Name key_;  // interned on first use
};

// A name this module takes from another and offers as its own, as a Python
// module's `from pellix.environment import Environment` or `import queue` does:
// set on the module before its body runs, then read from the module's namespace
// at each use (a caller's or a test's replacement is followed).  `source` is
// "module:attribute", or "module" for the module itself.
//   const Export environment("Environment", "pellix.environment:Environment");
//   environment()   // the module's global Environment, now
class Export {
 public:
  Export(const char* name, const char* source);
  py::object get() const;
  py::object operator()() const { return get(); }
  const char* name() const { return name_; }
  // Sets every Export of this extension module on `module` (the kit's module
  // set-up does it; modules never call it).
  static void set_all(py::module_& module);

 private:
  const char* name_;
  const char* source_;
  Name key_;  // interned on first use
  // The value last read, good while the module's namespace is unchanged (its
  // version tag; where the interpreter keeps none, every read looks it up).
  mutable PyObject* read_ = nullptr;  // strong
  mutable unsigned long long read_tag_ = 0;
};

// A reference kept for the life of the process, inside the kit (a module keeps
// its objects in a Kept).
inline PyObject* keep(py::object obj) { return obj.release().ptr(); }

}  // namespace orbisk

// A Name passes wherever pybind11 takes a Python value (call arguments, list
// items, make_tuple) as its interned text; without this pybind11 would look for a
// bound C++ class and fail at run time.
namespace pybind11 {
namespace detail {
template <>
struct type_caster<orbisk::Name> {
  static constexpr auto name = const_name("str");
  static handle cast(const orbisk::Name& value, return_value_policy, handle) {
    return handle(value.ptr()).inc_ref();
  }
  bool load(handle, bool) { return false; }  // text never becomes a Name
  template <typename T>
  using cast_op_type = const orbisk::Name&;
  operator const orbisk::Name&() = delete;
};
}  // namespace detail
}  // namespace pybind11
