/*
 * Reads a Python-like parameter list once and then binds the arguments of each call to it, with
 * the rules and error texts of a Python def. Construction only records a malformed list, which
 * check later raises. Each bind overload first confirms that it suits the declared list, then
 * fills slots by position, then by keyword, and last from defaults. The slots are borrowed
 * references, valid only while the caller's arguments live. Names and defaults become Python
 * objects on first use and are cached without a lock of their own, so binding needs the GIL.
 */
#include "pybridge/args.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace orbisk {
namespace {

bool is_identifier(const std::string& s) {
  // The cast matters: passing a negative char to the cctype functions is undefined behaviour.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// A filter on characters, not a parser: it wants at least one digit, so "-" and "e" fail. The
// exact form is judged when make_literal converts the text.
bool is_number(const std::string& s) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  bool digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') {
      return false;
    }
  }
  return digits;
}

// The literals a default may be: what inspect reads back from the text too.
bool is_literal(const std::string& s) {
  if (s == "None" || s == "True" || s == "False" || s == "()") return true;
  if (s.size() >= 2 && (s[0] == '\'' || s[0] == '"') && s.back() == s[0]) {
    // Backslashes are refused because make_literal copies the characters between the quotes
    // without handling escapes. The opening quote may recur only as the last character.
    return s.find('\\') == std::string::npos && s.find(s[0], 1) == s.size() - 1;
  }
  return is_number(s);
}

// Returns a new reference, or null with a Python error set. It expects text that is_literal has
// accepted.
PyObject* make_literal(const std::string& s) {
  if (s == "None") return Py_NewRef(Py_None);
  if (s == "True") return Py_NewRef(Py_True);
  if (s == "False") return Py_NewRef(Py_False);
  if (s == "()") return PyTuple_New(0);
  // Drops the two quotes: the five characters 'rpc' give a string of length 3.
  if (s[0] == '\'' || s[0] == '"') return PyUnicode_FromStringAndSize(s.data() + 1, s.size() - 2);
  // Without a point or exponent the number is an int, otherwise a float: "10" gives 10 and "1e1"
  // gives 10.0.
  if (s.find_first_of(".eE") == std::string::npos) return PyLong_FromString(s.c_str(), nullptr, 10);
  double v = PyOS_string_to_double(s.c_str(), nullptr, nullptr);
  // -1.0 is both a valid result and the error mark, so the pending error decides.
  if (v == -1.0 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(v);
}

}  // namespace

Signature::Signature(const char* function, std::initializer_list<const char*> params) : function_(function) {
  read(params);
}

// Keeps the message instead of throwing: signatures can be namespace-scope constants, and an
// exception escaping their initialisation would end the process.
void Signature::refuse(const std::string& why) { error_ = std::string("signature of ") + function_ + "(): " + why; }

void Signature::check() const {
  if (!error_.empty()) throw std::invalid_argument(error_);
}

// Stops at the first bad parameter, leaving the ones before it recorded and error_ set.
void Signature::read(std::initializer_list<const char*> params) {
  bool seen_default = false;
  for (const char* p : params) {
    std::string text(p);
    if (text == "/") {
      if (extra_name_ || keywords_name_) return refuse("\"/\" after *args or **kwargs");
      // Counts the parameters read so far: {"a", "/", "b"} makes only a positional-only.
      positional_only_ = n_;
      continue;
    }
    // Tested before the single star, since "**kwargs" begins with one too.
    if (text.rfind("**", 0) == 0) {
      if (keywords_name_ || !is_identifier(text.substr(2))) return refuse("bad parameter " + text);
      // Points into the caller's text, past the stars, so that text must outlive the signature;
      // string literals do.
      keywords_name_ = p + 2;
      continue;
    }
    if (text.rfind("*", 0) == 0) {
      if (extra_name_ || keywords_name_ || !is_identifier(text.substr(1))) return refuse("bad parameter " + text);
      extra_name_ = p + 1;
      continue;
    }
    if (extra_name_ || keywords_name_) return refuse("parameter " + text + " after *args or **kwargs");
    if (n_ == kMax) return refuse("too many parameters");
    // Splits at the first equals sign, so a quoted default may contain others.
    std::size_t eq = text.find('=');
    std::string name = eq == std::string::npos ? text : text.substr(0, eq);
    if (!is_identifier(name)) return refuse("bad parameter " + text);
    if (eq != std::string::npos) {
      std::string value = text.substr(eq + 1);
      if (!is_literal(value)) return refuse("default of " + name + " is no literal: " + value);
      defaults_[n_] = value;
      seen_default = true;
    } else if (seen_default) {
      return refuse("parameter " + name + " without a default follows one with a default");
    } else {
      // Defaults can only come last, so this ends as the length of the leading run of parameters a
      // call must supply.
      required_ = n_ + 1;
    }
    own_names_[n_] = name;
    names_[n_] = own_names_[n_].c_str();
    ++n_;
  }
}

// Compares pointers first, which suffices for the interned names in ordinary call sites. The texts
// are compared only after that fails, for example for a key built at run time. Returns -1 for an
// unknown name.
int Signature::index_of(PyObject* key) const {
  for (int i = 0; i < n_; ++i) {
    if (!interned_[i]) {
      interned_[i] = PyUnicode_InternFromString(names_[i]);
      if (!interned_[i]) throw py::error_already_set();
    }
    if (key == interned_[i]) return i;
  }
  // Not interned by the caller: compare the texts.
  for (int i = 0; i < n_; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names_[i]) == 0) return i;
  }
  return -1;
}

void Signature::take(py::handle* out, PyObject* key, PyObject* value, py::dict* rest) const {
  int found = index_of(key);
  if (found >= 0 && found < positional_only_) {
    if (rest) {
      // As in a def with **kwargs: the name of a positional-only parameter is
      // free for the keywords.
      if (PyDict_SetItem(rest->ptr(), key, value) != 0) throw py::error_already_set();
      return;
    }
    PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                 function_, names_[found]);
    throw py::error_already_set();
  }
  if (found < 0 && rest) {
    if (PyDict_SetItem(rest->ptr(), key, value) != 0) throw py::error_already_set();
    return;
  }
  if (found < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function_, key);
    throw py::error_already_set();
  }
  // The slot was already filled by position or by an earlier keyword, as in f(1, a=2) when a comes
  // first.
  if (out[found]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_, names_[found]);
    throw py::error_already_set();
  }
  out[found] = value;
}

// Builds the default once and returns a borrowed reference to the cached object, so every call
// that omits the argument shares it.
PyObject* Signature::default_of(int i) const {
  if (!default_objects_[i]) {
    // Kept for the process, as the function that binds with it is.
    default_objects_[i] = make_literal(defaults_[i]);
    if (!default_objects_[i]) throw py::error_already_set();
  }
  return default_objects_[i];
}

void Signature::finish(py::handle* out) const {
  for (int i = 0; i < n_; ++i) {
    if (out[i]) continue;
    if (i < required_) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function_, names_[i]);
      throw py::error_already_set();
    }
    out[i] = default_of(i);
  }
}

// Catches a mismatch between the C++ call and the declaration: a signature with **kwargs bound
// through an overload without a dictionary raises logic_error instead of losing keywords.
void Signature::require(int rest) const {
  int declared = (extra_name_ ? kExtra : kNone) | (keywords_name_ ? kKeywords : kNone);
  if (declared != rest) {
    throw std::logic_error(std::string(function_) + "() binds its arguments otherwise than its signature says");
  }
}

void Signature::positions(const FastArgs& a, py::handle* out, bool varargs) const {
  if (a.nargs > n_ && !varargs) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd were given", function_, n_,
                 n_ == 1 ? "" : "s", a.nargs);
    throw py::error_already_set();
  }
  // Writes every slot, empty where no positional was given. The caller's array needs no
  // initialisation, and take and finish rely on empty slots to detect duplicates and gaps.
  for (int i = 0; i < n_; ++i) out[i] = i < a.nargs ? py::handle(a.args[i]) : py::handle();
}

void Signature::bind_fast(const FastArgs& a, py::handle* out, py::dict* rest, bool varargs) const {
  positions(a, out, varargs);
  if (a.kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(a.kwnames);
    // In the vectorcall layout keyword values follow the positional ones: f(1, b=2) has args [1,
    // 2], nargs 1 and kwnames ("b",), so the value of b is args[1 + 0].
    for (Py_ssize_t k = 0; k < nkw; ++k) take(out, PyTuple_GET_ITEM(a.kwnames, k), a.args[a.nargs + k], rest);
  }
  finish(out);
}

void Signature::bind_call(PyObject* args, PyObject* kwargs, py::handle* out, py::dict* rest, bool varargs) const {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  positions(FastArgs{args ? reinterpret_cast<PyTupleObject*>(args)->ob_item : nullptr, nargs, nullptr}, out,
            varargs);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) take(out, key, value, rest);
  }
  finish(out);
}

namespace {
py::tuple past(PyObject* const* args, Py_ssize_t nargs, int named) {
  // With 5 arguments and 2 named parameters the tuple holds items 2 to 4; with fewer arguments
  // than parameters it is empty.
  Py_ssize_t from = nargs < named ? nargs : named;
  PyObject* t = PyTuple_New(nargs - from);
  if (!t) throw py::error_already_set();
  for (Py_ssize_t i = from; i < nargs; ++i) {
    // PyTuple_SET_ITEM takes over a reference, while the argument array only lends its items.
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(t, i - from, args[i]);
  }
  return py::reinterpret_steal<py::tuple>(t);
}
PyObject* const* items_of(PyObject* args) {
  return args ? reinterpret_cast<PyTupleObject*>(args)->ob_item : nullptr;
}
Py_ssize_t size_of(PyObject* args) { return args ? PyTuple_GET_SIZE(args) : 0; }
}  // namespace

void Signature::bind(const FastArgs& a, py::handle* out) const {
  require(kNone);
  bind_fast(a, out, nullptr, false);
}
void Signature::bind(PyObject* args, PyObject* kwargs, py::handle* out) const {
  require(kNone);
  bind_call(args, kwargs, out, nullptr, false);
}
void Signature::bind(const FastArgs& a, py::handle* out, py::dict& rest) const {
  require(kKeywords);
  rest = py::dict();
  bind_fast(a, out, &rest, false);
}
void Signature::bind(PyObject* args, PyObject* kwargs, py::handle* out, py::dict& rest) const {
  require(kKeywords);
  if (n_ == 0 && kwargs) {
    // Nothing is bound by name: the keywords are the rest, copied whole.
    positions(FastArgs{nullptr, size_of(args), nullptr}, out, false);
    // A copy, so changes made by the function do not reach the caller's dictionary.
    rest = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs));
    if (!rest) throw py::error_already_set();
    return;
  }
  rest = py::dict();
  bind_call(args, kwargs, out, &rest, false);
}
void Signature::bind(const FastArgs& a, py::handle* out, py::tuple& extra) const {
  require(kExtra);
  bind_fast(a, out, nullptr, true);
  // Built only after binding has succeeded, so a refused call allocates no tuple.
  extra = past(a.args, a.nargs, n_);
}
void Signature::bind(PyObject* args, PyObject* kwargs, py::handle* out, py::tuple& extra) const {
  require(kExtra);
  bind_call(args, kwargs, out, nullptr, true);
  extra = past(items_of(args), size_of(args), n_);
}
void Signature::bind(const FastArgs& a, py::handle* out, py::tuple& extra, py::dict& rest) const {
  require(kExtra | kKeywords);
  rest = py::dict();
  bind_fast(a, out, &rest, true);
  extra = past(a.args, a.nargs, n_);
}
void Signature::bind(PyObject* args, PyObject* kwargs, py::handle* out, py::tuple& extra, py::dict& rest) const {
  require(kExtra | kKeywords);
  rest = py::dict();
  bind_call(args, kwargs, out, &rest, true);
  extra = past(items_of(args), size_of(args), n_);
}

std::string Signature::parameters(const char* bound) const {
  std::string text = "(";
  auto add = [&text](const std::string& part) {
    if (text.size() > 1) text += ", ";
    text += part;
  };
  if (bound) add(bound);
  for (int i = 0; i < n_; ++i) {
    // An empty text marks a parameter without a default; is_literal refuses empty text, so no real
    // default looks like that.
    add(defaults_[i].empty() ? std::string(names_[i]) : std::string(names_[i]) + "=" + defaults_[i]);
    if (i + 1 == positional_only_) add("/");
  }
  if (extra_name_) add(std::string("*") + extra_name_);
  if (keywords_name_) add(std::string("**") + keywords_name_);
  return text + ")";
}

// The "--" line is the mark by which CPython separates a signature from the rest of a docstring,
// which lets inspect read it: make_return(meta, result) is followed by that line and a blank one.
std::string Signature::doc_prefix(const char* bound) const {
  return std::string(function_) + parameters(bound) + "\n--\n\n";
}

}  // namespace orbisk
