// Test-only module: the module kit's routes, guards and private-API helpers,
// driven from tests/test_pybridge_kit.py.
#include <stdexcept>
#include <vector>

#include "native/number.h"
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/files.h"
#include "pybridge/context.h"
#include "pybridge/functions.h"
#include "pybridge/internals.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"
#include "pybridge/number.h"

namespace orbisk {
namespace {

// A typed core with Python values (one that may be missing), numbers and a flag.
struct Costs {
  Number fee = Number::of_int(0);
};
struct Lot {
  py::object owner;
  py::object note;  // empty until set
  double price = 0.0;
  long long quantity = 0;
  bool closed = false;
  Costs costs;
  Number mark = Number::of_float(kNaN);
  template <typename F>
  void for_each_object(F f) {
    f(owner);
    f(note);
  }
};
Number mark_of(const Lot& lot) { return lot.mark; }
void set_mark(Lot& lot, Number n) { lot.mark = n; }

// What the probe takes from other modules.
const Export json_module("json_module", "json");
const Export dumps("dumps", "json:dumps");

const Signature kLotInit("Lot", {"owner", "price=0.0", "quantity=0"});
void lot_init(py::handle, Lot& lot, PyObject* args, PyObject* kwargs) {
  py::handle arg[3];
  kLotInit.bind(args, kwargs, arg);
  Lot fresh;
  fresh.owner = py::reinterpret_borrow<py::object>(arg[0]);
  fresh.price = as_double(arg[1]);
  fresh.quantity = py::cast<long long>(arg[2]);
  std::swap(lot, fresh);
}

py::object lot_value(py::handle self) {
  const Lot& lot = inline_value<Lot>(self);
  return py::float_(lot.price * static_cast<double>(lot.quantity));
}

const Signature kLotScale("scale", {"factor"});
py::object lot_scale(py::handle self, FastArgs a) {
  py::handle factor;
  kLotScale.bind(a, &factor);
  Lot& lot = inline_value<Lot>(self);
  lot.price *= as_double(factor);
  return py::none();
}

// Calls `fn` with itself: a compiled frame between every Python frame.
const Signature kCallBack("call_back", {"fn"});
py::object call_back(py::handle, FastArgs a) {
  py::handle fn;
  kCallBack.bind(a, &fn);
  return call(fn);
}

// Route-1 class members: a static method first(s, *args) giving `s`, and a
// class method naming its class.
const Signature kCodecFirst("first", {"s", "*args"});
py::object codec_first(py::handle, FastArgs a) {
  py::handle s;
  py::tuple extra;
  kCodecFirst.bind(a, &s, extra);
  return py::reinterpret_borrow<py::object>(s);
}

const Signature kCodecOwner("owner", {});
py::object codec_owner(py::handle cls, FastArgs a) {
  kCodecOwner.bind(a, nullptr);
  return py::reinterpret_borrow<py::object>(cls);
}

// label(text, *args, **kwargs): the text and the keywords no parameter names.
const Signature kLotLabel("label", {"text", "*args", "**kwargs"});
py::object lot_label(py::handle, FastArgs a) {
  py::handle text;
  py::tuple extra;
  py::dict rest;
  kLotLabel.bind(a, &text, extra, rest);
  return py::make_tuple(text, rest);
}

// describe(a, b=None, **rest): the keywords no parameter names come back as a dict.
const Signature kDescribe("describe", {"a", "b=None", "**rest"});
py::object describe(py::handle, FastArgs a) {
  py::handle arg[2];
  py::dict rest;
  kDescribe.bind(a, arg, rest);
  return py::make_tuple(arg[0], arg[1], rest);
}

// Counter.bump(self, by=1): a function of a Python-like class body, bound as a
// def is; `self` may be any object with a `count`.
const Signature kCounterBump("bump", {"self", "by=1"});
py::object counter_bump(py::handle, FastArgs a) {
  py::handle arg[2];
  kCounterBump.bind(a, arg);
  py::object count = get(arg[0], ORBISK_NAME("count"));
  py::object by = py::reinterpret_borrow<py::object>(arg[1]);
  set(arg[0], ORBISK_NAME("count"), count + by);
  return get(arg[0], ORBISK_NAME("count"));
}

// Counter.again(self, fn): calls fn(self), a compiled frame between Python frames.
const Signature kCounterAgain("again", {"self", "fn"});
py::object counter_again(py::handle, FastArgs a) {
  py::handle arg[2];
  kCounterAgain.bind(a, arg);
  return call(arg[1], arg[0]);
}

// The lot's units by position, one price each: iteration through the sequence protocol.
py::object lot_unit(py::handle self, Py_ssize_t i) {
  const Lot& lot = inline_value<Lot>(self);
  if (i < 0 || i >= lot.quantity) raise(PyExc_IndexError, "no such unit");
  return py::float_(lot.price);
}

// read_file(path, max_bytes, follow_links): the kit's bounded read of an outside file.
const Signature kReadFile("read_file", {"path", "max_bytes", "follow_links"});
py::object read_file(py::handle, FastArgs a) {
  py::handle arg[3];
  kReadFile.bind(a, arg);
  return read_regular_file(arg[0], py::cast<std::size_t>(arg[1]), truthy(arg[2]) ? Links::kFollow : Links::kRefuse);
}

// read_at(path, offset, n): `n` bytes at `offset` of a file opened without following a link.
const Signature kReadAt("read_at", {"path", "offset", "n"});
py::object read_at(py::handle, FastArgs a) {
  py::handle arg[3];
  kReadAt.bind(a, arg);
  RegularFile file(fs_path(arg[0]));
  if (!file.ok()) raise_file_error(file.error(), file.why(), arg[0]);
  py::object data = bytes_at(file, py::cast<std::int64_t>(arg[1]), py::cast<std::size_t>(arg[2]));
  if (!data) raise_file_error(file.error(), file.why(), arg[0]);
  return data;
}

// The comparison an operator's text names: "<", "<=", "==", "!=", ">", ">=".
int op_code(py::handle op_text) {
  const std::string op = py::str(op_text);
  return op == "<"    ? Py_LT
         : op == "<=" ? Py_LE
         : op == "==" ? Py_EQ
         : op == "!=" ? Py_NE
         : op == ">"  ? Py_GT
                      : Py_GE;
}

// compare_object(a, b, op): `a <op> b` itself.
const Signature kCompareObjectProbe("compare_object", {"a", "b", "op"});
py::object compare_object_probe(py::handle, FastArgs a) {
  py::handle arg[3];
  kCompareObjectProbe.bind(a, arg);
  return compare_object(arg[0], arg[1], op_code(arg[2]));
}

// Names handed to pybind11 as Python values: a tuple, a list item, call arguments.
const Signature kNamesAsValues("names_as_values", {"fn"});
py::object names_as_values(py::handle, FastArgs a) {
  py::handle fn;
  kNamesAsValues.bind(a, &fn);
  py::list items;
  items.append(ORBISK_NAME("b"));
  return py::make_tuple(py::make_tuple(ORBISK_NAME("a")), items, fn(ORBISK_NAME("c"), py::arg("key") = ORBISK_NAME("d")));
}

// gather(a, /, b=None, *rest): `a` by position only, the positions past `b` as a tuple.
const Signature kGather("gather", {"a", "/", "b=None", "*rest"});
py::object gather(py::handle, FastArgs a) {
  py::handle arg[2];
  py::tuple rest;
  kGather.bind(a, arg, rest);
  return py::make_tuple(arg[0], arg[1], rest);
}

// compare(a, b, op): `a <op> b` tested for truth.
const Signature kCompareProbe("compare", {"a", "b", "op"});
py::object compare_probe(py::handle, FastArgs a) {
  py::handle arg[3];
  kCompareProbe.bind(a, arg);
  return py::bool_(compare(arg[0], arg[1], op_code(arg[2])));
}

// forward(fn, *args, **kwargs) through call_with.
const Signature kForwardProbe("forward", {"fn", "args", "**kwargs"});
py::object forward_probe(py::handle, FastArgs a) {
  py::handle arg[2];
  py::dict rest;
  kForwardProbe.bind(a, arg, rest);
  return call_with(arg[0], arg[1], rest);
}

// A class made for the module's own use: no name of the module.
const Signature kHelperClass("helper_class", {});
py::object helper_class(py::handle, FastArgs a) {
  kHelperClass.bind(a, nullptr);
  py::module_ m = py::module_::import("kit_probe");
  return ClassBuilder(m, "Helper", "Made inside a function.").unlisted().method<call_back>(kCallBack).finish();
}

// Any name that ordinary lookup misses is a column.
const Signature kTableGetattr("__getattr__", {"key"});
py::object table_getattr(py::handle, FastArgs a) {
  py::handle key;
  kTableGetattr.bind(a, &key);
  return py::make_tuple(py::str("column"), key);
}

// keywords(**rest) as a def-like function: the keywords as a new dict.
const Signature kKeywords("keywords", {"**kwargs"});
py::object keywords(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::dict rest;
  kKeywords.bind(args.ptr(), kwargs ? kwargs.ptr() : nullptr, nullptr, rest);
  return rest;
}

py::object lot_repr(py::handle self) { return py::str("Lot({})").format(inline_value<Lot>(self).price); }

// A record the module alone makes.
struct Receipt {
  long long number = 0;
};

// container[key], or what the fallback makes of the failure: its type name, or
// (with `again`) the failure raised again, or a ValueError raised while handling it.
py::object item_or_probe(py::handle container, py::handle key, const std::string& fallback) {
  return item_or(container, key, [&](py::handle caught) -> py::object {
    if (fallback == "again") raise_instance(caught);
    if (fallback == "fail") raise(PyExc_ValueError, "fallback failed");
    return py::str(Py_TYPE(caught.ptr())->tp_name);
  });
}

// fn() failing, and what traceback.format_exc() and the exception_of the
// failure show while it is handled.
py::object handled_traceback(py::handle fn) {
  try {
    call(fn);
  } catch (py::error_already_set& e) {
    HandlingException handling(e);
    py::object text = call(py::module_::import("traceback").attr("format_exc"));
    return py::make_tuple(text, exception_of(e));
  }
  return py::none();
}

// fn() under an operation that answers what it may: the name of the failure it
// answered, or None when fn() succeeded; any other failure goes on.
py::object answered(py::handle fn) {
  return answer_failure([&] { call(fn); return py::object(py::none()); },
                        [](const py::error_already_set& e) { return py::object(py::str(Py_TYPE(e.value().ptr())->tp_name)); });
}

// fn(), or handler() run as the body of the except clause of an answerable
// failure; failures of type `passed` (and the unanswerable ones) go on.
const Signature kAnsweredBy("answered_by", {"fn", "handler", "passed=()"});
py::object answered_by(py::handle, FastArgs a) {
  py::handle arg[3];
  kAnsweredBy.bind(a, arg);
  return answer_failure([&] { return call(arg[0]); },
                        [&](const py::error_already_set& caught) { return !caught.matches(arg[2]); },
                        [&] { return call(arg[1]); });
}

// Kept objects: one made on first use by the module's make_hook(), one the
// module sets, one replaced, and C++ state counting what it was given.
const ModuleGlobal make_hook("kit_probe", "make_hook");
const Kept kMadeOnUse([] { return call(make_hook()); });
const Kept kSetLater;
const Kept kReplaced;
const KeptState<std::vector<py::object>> kSeen;

const Signature kKeptMade("kept_made", {});
py::object kept_made(py::handle, FastArgs a) {
  kKeptMade.bind(a, nullptr);
  return borrow(kMadeOnUse());
}
// keep_later(value): keeps it; keep_later(): reads what is kept.
const Signature kKeepLater("keep_later", {"value=None"});
py::object keep_later(py::handle, FastArgs a) {
  py::handle value;
  kKeepLater.bind(a, &value);
  return borrow(value.is_none() ? kSetLater() : kSetLater.keep(borrow(value)));
}
const Signature kReplaceKept("replace_kept", {"value"});
py::object replace_kept(py::handle, FastArgs a) {
  py::handle value;
  kReplaceKept.bind(a, &value);
  kReplaced.replace(borrow(value));
  return borrow(kReplaced());
}
const Signature kRemember("remember", {"value"});
py::object remember(py::handle, FastArgs a) {
  py::handle value;
  kRemember.bind(a, &value);
  kSeen->push_back(borrow(value));
  return py::int_(kSeen->size());
}

// Calls with keywords: C++ values and objects, by function and by method.
const Signature kCallKeywords("call_keywords", {"fn"});
py::object call_keywords(py::handle, FastArgs a) {
  py::handle fn;
  kCallKeywords.bind(a, &fn);
  return call(fn, 1, ORBISK_NAME("two"), "flag"_kw = true, "ratio"_kw = 0.5, "label"_kw = "三", "obj"_kw = fn);
}
const Signature kCallMethodKeywords("call_method_keywords", {"obj"});
py::object call_method_keywords(py::handle, FastArgs a) {
  py::handle obj;
  kCallMethodKeywords.bind(a, &obj);
  py::object first = call_method(obj, ORBISK_NAME("pick"), py::int_(3), "how"_kw = "fast");
  py::object second = call_method(obj, ORBISK_NAME("pick"), "how"_kw = "slow");
  return py::make_tuple(first, second, call_method(obj, ORBISK_NAME("pick"), 4));
}

// An operator event through the kit.
const Signature kLogEvent("log_event", {"logger", "event", "extra"});
py::object log_event_probe(py::handle, FastArgs a) {
  py::handle arg[3];
  kLogEvent.bind(a, arg);
  log_event(arg[0], ORBISK_NAME("warn"), text_of(arg[1]), arg[2]);
  return py::none();
}

// container[key] = value, by object key and by C text; isinstance; str().
const Signature kPutItems("put_items", {"container", "key", "value"});
py::object put_items(py::handle, FastArgs a) {
  py::handle arg[3];
  kPutItems.bind(a, arg);
  put(arg[0], arg[1], arg[2]);
  put(arg[0], "text_key", arg[2]);
  return py::none();
}
const Signature kIsInstance("is_instance", {"obj", "cls"});
py::object is_instance_probe(py::handle, FastArgs a) {
  py::handle arg[2];
  kIsInstance.bind(a, arg);
  return py::bool_(is_instance(arg[0], arg[1]));
}
const Signature kTextOf("text_of", {"value"});
py::object text_of_probe(py::handle, FastArgs a) {
  py::handle value;
  kTextOf.bind(a, &value);
  std::string text = text_of(value);
  return py::make_tuple(py::bytes(text), py::int_(text.size()));
}

py::object raise_cpp(const std::string& kind) {
  if (kind == "division") throw DivisionByZero(true);
  if (kind == "range") throw std::out_of_range("row 7 of 3");
  if (kind == "overflow") throw std::overflow_error("too big");
  if (kind == "invalid") throw std::invalid_argument("bad value");
  throw std::runtime_error("something else");
}

// The body of a function made only to register a table.
py::object never_made(const py::tuple&, const py::args&, const py::kwargs&) { return py::none(); }

// obj.real through one kept read: slots, getsets, properties and the rest.
const Signature kReadReal("read_real", {"obj"});
py::object read_real(py::handle, FastArgs a) {
  static PropertyRead read("real");
  py::handle obj;
  kReadReal.bind(a, &obj);
  return read(obj);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(kit_probe, m) {
  using namespace orbisk;
  TypedClass<Lot> lot(m, "Lot", "A lot whose fields live in C++.");
  py::object cls = lot.init<lot_init>(kLotInit).repr<lot_repr>().sequence_item<lot_unit>().finish();
  def_field<&Lot::owner>(cls, "_owner", kReadWrite);
  def_field<&Lot::price>(cls, "_price", kReadWrite);
  def_field<&Lot::quantity>(cls, "_quantity", kReadWrite);
  def_field<&Lot::closed>(cls, "_closed", kReadWrite);
  def_field<&Lot::note>(cls, "_note", kOptional);
  def_number_member<&Lot::costs, &Costs::fee>(cls, "_fee");
  def_number_field<&mark_of, &set_mark, kNoneIsNaN>(cls, "_mark");
  def_number_member<&Lot::mark>(cls, "_mark_member", kNoneIsNaN);  // the same member, bound directly
  def_property<lot_value>(cls, "value", "price times quantity");
  def_method<lot_scale>(cls, kLotScale);
  def_method<call_back>(cls, kCallBack);
  def_method<lot_label>(cls, kLotLabel);

  // An engine-style class: a Python base joined to the typed core.
  py::object base = py::module_::import("pellix.model.base_position").attr("BasePosition");
  make_engine_class(m, "Holding", base, cls, py::dict(),
                    [cls, base](py::object self, py::object order_book_id) {
                      cls.attr("__init__")(self, py::none());
                      base.attr("__init__")(self, order_book_id);
                    },
                    py::arg("self"), py::arg("order_book_id"));

  ClassBuilder codec(m, "Codec", "Used on the class itself.");
  codec.staticmethod<codec_first>(kCodecFirst).classmethod<codec_owner>(kCodecOwner).finish();

  // A class with __getattr__ over the given bases, its body's entries first.
  define(m, "table_class", [m](py::tuple bases, py::dict body) mutable {
    ClassBuilder table(m, "Table", "A class with __getattr__.", bases);
    for (auto item : body) {
      std::string name = py::str(item.first);
      table.attr(name.c_str(), py::reinterpret_borrow<py::object>(item.second));
    }
    return table.getattr_after_lookup<table_getattr>(kTableGetattr).finish();
  }, py::arg("bases"), py::arg("body"));

  def_function<describe>(m, kDescribe, "a fast module function");
  define(m, "handled_traceback", &handled_traceback);
  // dumps(value) through the module's global `dumps`, as it is now.
  define(m, "dump", [](py::handle value) { return call(dumps(), value); }, py::arg("value"));
  // A Signature made from the given parameter texts and registered, where the
  // table is checked.
  define(m, "bad_signature", [](std::vector<std::string> params) {
    std::vector<const char*> p;
    for (const auto& t : params) p.push_back(t.c_str());
    auto registered = [](const Signature& sig) {
      make_function(&never_made, py::tuple(), "probe", nullptr, nullptr, &sig);
    };
    switch (p.size()) {
      case 1: registered(Signature("probe", {p[0]})); break;
      case 2: registered(Signature("probe", {p[0], p[1]})); break;
    }
  }, py::arg("params"));
  define(m, "answered", &answered);
  def_function<answered_by>(m, kAnsweredBy);
  def_function<kept_made>(m, kKeptMade);
  def_function<keep_later>(m, kKeepLater);
  def_function<replace_kept>(m, kReplaceKept);
  def_function<remember>(m, kRemember);
  def_function<call_keywords>(m, kCallKeywords);
  def_function<call_method_keywords>(m, kCallMethodKeywords);
  def_function<log_event_probe>(m, kLogEvent);
  def_function<put_items>(m, kPutItems);
  def_function<is_instance_probe>(m, kIsInstance);
  def_function<text_of_probe>(m, kTextOf);
  define(m, "finalizing", &interpreter_finalizing);

  // A class whose instances hold a resource: no copies.
  ClassBuilder resource(m, "Resource", "Holds what cannot be shared.");
  refuse_copies(resource.attr("held", py::none()).finish());

  // A Python-like class whose body functions bind as defs.
  ClassBuilder counter(m, "Counter", "Counts.");
  counter.def("__init__", [](py::object self) { set(self, ORBISK_NAME("count"), py::int_(0)); }, py::arg("self"))
      .function<counter_bump>(kCounterBump, "adds `by` to the count")
      .function<counter_again>(kCounterAgain);
  py::object counter_cls = counter.finish();
  // What a call through the object finds for "bump": the class's own entry?
  static const Kept own_bump;
  own_bump.keep(counter_cls.attr("__dict__")["bump"]);
  define(m, "finds_own_bump", [](py::handle obj) { return finds_class_entry(obj, ORBISK_NAME("bump"), own_bump().ptr()); });
  // A stamp of a dict and whether it still holds.
  define(m, "stamp", [](py::handle d) { return py::capsule(new DictStamp(d), [](void* p) { delete static_cast<DictStamp*>(p); }); });
  define(m, "stamp_holds", [](py::capsule stamp, py::handle d) { return static_cast<DictStamp*>(stamp.get_pointer())->holds(d); });
  define(m, "dict_version", [](py::handle d) -> py::object {
    unsigned long long tag;
    if (!internals::dict_version(d.ptr(), &tag)) return py::none();
    return py::int_(tag);
  });
  def_function<read_file>(m, kReadFile);
  def_function<read_at>(m, kReadAt);
  def_function<compare_object_probe>(m, kCompareObjectProbe);
  def_function<names_as_values>(m, kNamesAsValues);
  def_function<gather>(m, kGather);
  m.attr("keywords") = make_function(&keywords, py::tuple(), "keywords", "kit_probe", nullptr, &kKeywords);
  define(m, "cold_call_back", [](py::object fn) { return fn(); }, py::arg("fn"));

  TypedClass<Receipt> receipt(m, "Receipt", "Made by the module only.");
  py::object receipt_cls = receipt.made_in_cpp().finish();
  def_field<&Receipt::number>(receipt_cls, "number");
  define(m, "make_receipt", [](long long number) {
    py::object r = new_inline<Receipt>();
    inline_value<Receipt>(r).number = number;
    return r;
  });
  define(m, "item_or", &item_or_probe);
  define(m, "get_or", [](py::object mapping, py::object key, py::object fallback) {
    return get_or(mapping, key, fallback);
  });

  m.def("raise_cpp", &raise_cpp);
  // `with manager: body()`; False when the manager suppressed the body's error.
  m.def("with_statement", [](py::handle manager, py::handle body) {
    return with_statement(manager, [&] { body(); });
  });
  m.def("fast_raise_cpp", [](const std::string& kind) { return raise_cpp(kind); });
  // Private-API helpers, each through the kit.
  m.def("optional_attr", [](py::handle o, const std::string& name) -> py::object {
    py::object key = py::str(name);
    PyObject* r = internals::optional_attr(o.ptr(), key.ptr());
    return r ? py::reinterpret_steal<py::object>(r) : py::str("<missing>");
  });
  m.def("generic_attr_optional", [](py::handle o, const std::string& name) -> py::object {
    py::object key = py::str(name);
    PyObject* r = internals::generic_attr_optional(o.ptr(), key.ptr());
    return r ? py::reinterpret_steal<py::object>(r) : py::str("<missing>");
  });
  m.def("class_lookup", [](py::handle cls, const std::string& name) -> py::object {
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name.c_str()));
    PyObject* r = internals::class_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), key.ptr());
    return r ? py::reinterpret_borrow<py::object>(r) : py::str("<missing>");
  });
  m.def("version_tag", [](py::handle cls) -> py::object {
    unsigned int tag;
    if (!internals::version_tag(reinterpret_cast<PyTypeObject*>(cls.ptr()), &tag)) return py::none();
    return py::int_(tag);
  });
  m.def("instance_dict", [](py::handle obj) -> py::object {
    PyObject** dict = internals::instance_dict(obj.ptr());
    if (!dict) return py::str("<none>");
    return *dict ? py::reinterpret_borrow<py::object>(*dict) : py::none();
  });
  m.def("pybind11_base_guarded", [] {
    PyTypeObject* base = internals::pybind11_instance_base();
    return PyDict_GetItemString(base->tp_dict, "__reduce_ex__") != nullptr;
  });
  def_function<read_real>(m, kReadReal);
  m.def("pandas_loaded", [] { return pandas().ptr() != nullptr; });
  def_function<compare_probe>(m, kCompareProbe);
  def_function<forward_probe>(m, kForwardProbe);
  def_function<helper_class>(m, kHelperClass);
}
