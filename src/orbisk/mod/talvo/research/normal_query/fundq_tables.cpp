// Fundamentals query text: table and column objects whose comparisons and
// column operations give text, and a query that renders as one line.  Nothing is
// evaluated or checked here; the text goes to whatever evaluates it.
#include <initializer_list>

#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// Python expressions on tables and columns are turned into query text. Module setup makes one
// StrModel object per entry of the table list; reading an unknown attribute on it gives a
// StrModelAttr, whose operators return plain strings. A StrQuery collects columns and such
// strings, and joins them only when str() is taken of it. Setup must store the column class and
// its __init__ in the two shared holders before a column is looked up, since the table's attribute
// hook reads both.
const Imported number_abc("numbers", "Number");
const Imported iterable_abc("collections.abc", "Iterable");

constexpr Name kName("name");
constexpr Name kKey("key");
constexpr Name kEncode("_encode");
constexpr Name kFields("fields");
constexpr Name kFilters("filters");
constexpr Name kOrder("_order");
constexpr Name kLimit("_limit");
constexpr Name kOffset("_offset");

const Kept g_attr_class;  // StrModelAttr
const Kept g_attr_init;   // its own __init__ (a method descriptor)
const Kept kEmptyArgs([] { return py::tuple(); });

// The pieces joined into one text.
py::object concat(std::initializer_list<py::handle> parts) {
  py::tuple t(parts.size());
  Py_ssize_t i = 0;
  for (py::handle p : parts) t[i++] = p;
  return steal(PyUnicode_Join(ORBISK_NAME("").ptr(), t.ptr()));
}

// A value as str.format fills an empty field.
py::object field(py::handle value) { return steal(PyObject_Format(value.ptr(), ORBISK_NAME("").ptr())); }

// Between single quotes, a backslash before every backslash and single quote.
py::object quoted(py::handle s) {
  py::object body = borrow(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  // Backslashes go first: done after the quotes, this step would double the backslash just put
  // before each quote. The text it's comes out as 'it\'s'. Each search spares a replacement when
  // there is nothing to escape.
  if (PyUnicode_FindChar(s.ptr(), '\\', 0, n, 1) != -1) {
    body = steal(PyUnicode_Replace(body.ptr(), ORBISK_NAME("\\").ptr(), ORBISK_NAME("\\\\").ptr(), -1));
  }
  if (PyUnicode_FindChar(s.ptr(), '\'', 0, n, 1) != -1) {
    body = steal(PyUnicode_Replace(body.ptr(), ORBISK_NAME("'").ptr(), ORBISK_NAME("\\'").ptr(), -1));
  }
  return concat({ORBISK_NAME("'"), body, ORBISK_NAME("'")});
}

// The exact built-in types are answered without the slower abstract class check, which still
// admits other registered numbers such as Decimal.
bool is_number(py::handle o) {
  if (PyLong_CheckExact(o.ptr()) || PyFloat_CheckExact(o.ptr()) || PyComplex_CheckExact(o.ptr())) return true;
  return is_instance(o, number_abc());
}

bool is_iterable(py::handle o) {
  PyObject* p = o.ptr();
  // Exact built-in containers skip the abstract class check. That check looks for __iter__, so an
  // object that can be iterated only through __getitem__ does not count.
  if (PyList_CheckExact(p) || PyTuple_CheckExact(p) || PyDict_CheckExact(p) || PyAnySet_CheckExact(p) ||
      PyBytes_CheckExact(p) || PyRange_Check(p)) {
    return true;
  }
  return is_instance(o, iterable_abc());
}

// The value form of `o` (the text of a comparison's right-hand side).
py::object encode(py::handle self, py::handle o, bool top) {
  PyObject* p = o.ptr();
  // Text is tested before iterables, since a string is itself iterable and would be split into
  // characters.
  if (PyUnicode_Check(p)) {
    py::object s = steal(PyObject_Str(p));
    return top ? quoted(s) : s;
  }
  if (p == Py_None || p == Py_True || p == Py_False) return borrow(o);
  if (is_number(o)) return borrow(o);
  if (is_iterable(o)) {
    py::object items = steal(PyObject_GetIter(p));
    py::list out;
    py::int_ zero(0);
    while (PyObject* raw = PyIter_Next(items.ptr())) {
      py::object element = steal(raw);
      // Elements go through the Python-level method, so an override of _encode in a subclass also
      // applies to them. The zero turns quoting off at every nested level. A dict contributes its
      // keys.
      out.append(call_method(self, kEncode, element, zero));
    }
    // PyIter_Next returns null both at the end and on failure; without this check an iterator that
    // raises would pass for a shorter list.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
  }
  // Other objects use their str() form, so a date compared at the top level gives '2020-03-31' in
  // quotes.
  py::object s = steal(PyObject_Str(p));
  return top ? quoted(s) : s;
}

// ---------------------------------------------------------------------------
// StrModelAttr: one column of one table.

const Signature kAttrInit("__init__", {"name", "key"});
py::object attr_init(py::handle self, FastArgs a) {
  py::handle arg[2];
  kAttrInit.bind(a, arg);
  set(self, kName, arg[0]);
  set(self, kKey, arg[1]);
  return py::none();
}

// The default of 1 means a call with the value alone, as render() makes, gets the quoted form.
const Signature kAttrEncode("_encode", {"o", "top=1"});
py::object attr_encode(py::handle self, FastArgs a) {
  py::handle arg[2];
  kAttrEncode.bind(a, arg);
  return encode(self, arg[0], truthy(arg[1]));
}

const Signature kStr("__str__", {});
py::object attr_str(py::handle self, FastArgs a) {
  kStr.bind(a, nullptr);
  py::object name = get(self, kName);
  py::object key = get(self, kKey);
  return concat({field(name), ORBISK_NAME("."), field(key)});
}

// "<name>.<key><op><value form of obj><close>"
py::object render(py::handle self, py::handle obj, const Name& op, const Name& close) {
  py::object name = get(self, kName);
  py::object key = get(self, kKey);
  // Called through the object so that a subclass's _encode decides the value's form. For the
  // column code of income, comparing with "a" gives income.code=='a', and in_(["a", "b"]) gives
  // income.code.in_(['a', 'b']).
  py::object value = call_method(self, kEncode, obj);
  return concat({field(name), ORBISK_NAME("."), field(key), op, field(value), close});
}

// A column operation: its signature table, and the text around the value it
// renders.
struct Template {
  Signature sig;
  Name op;
  Name close;
};

// The result is non-empty text, not a boolean, so using a comparison as a condition always counts
// as true.
const Template kEq{Signature("__eq__", {"obj"}), Name("=="), Name("")};
const Template kNe{Signature("__ne__", {"obj"}), Name("!="), Name("")};
const Template kLt{Signature("__lt__", {"obj"}), Name("<"), Name("")};
// Python also lands here for a number on the left: 5 < column is tried as column > 5, so the text
// puts the column first.
const Template kGt{Signature("__gt__", {"obj"}), Name(">"), Name("")};
const Template kLe{Signature("__le__", {"obj"}), Name("<="), Name("")};
const Template kGe{Signature("__ge__", {"obj"}), Name(">="), Name("")};
const Template kIn{Signature("in_", {"obj"}), Name(".in_("), Name(")")};
const Template kIs{Signature("is_", {"obj"}), Name(".is_("), Name(")")};
const Template kAny{Signature("any_", {"obj"}), Name(".any_("), Name(")")};
const Template kAll{Signature("all_", {"obj"}), Name(".all_("), Name(")")};
const Template kLabel{Signature("label", {"obj"}), Name(".label("), Name(")")};
// There is no value to enclose, so the whole suffix stands in op and attr_order renders it.
const Template kAsc{Signature("asc", {}), Name(".asc()"), Name("")};
const Template kDesc{Signature("desc", {}), Name(".desc()"), Name("")};

template <const Template& T>
py::object attr_operation(py::handle self, FastArgs a) {
  py::handle obj;
  T.sig.bind(a, &obj);
  return render(self, obj, T.op, T.close);
}

template <const Template& T>
py::object attr_order(py::handle self, FastArgs a) {
  T.sig.bind(a, nullptr);
  py::object name = get(self, kName);
  py::object key = get(self, kKey);
  return concat({field(name), ORBISK_NAME("."), field(key), T.op});
}

// ---------------------------------------------------------------------------
// StrModel: one table; any attribute that ordinary lookup misses is a column.

const Signature kModelInit("__init__", {"name"});
py::object model_init(py::handle self, FastArgs a) {
  py::handle name;
  kModelInit.bind(a, &name);
  set(self, kName, name);
  return py::none();
}

py::object model_str(py::handle self, FastArgs a) {
  kStr.bind(a, nullptr);
  return get(self, kName);
}

const Signature kModelGetattr("__getattr__", {"key"});
// No key is refused here: a misspelt column yields text instead of an AttributeError. The
// attribute name is set by __init__ and found by ordinary lookup, so it gives the table's name,
// not a column.
py::object model_getattr(py::handle self, FastArgs a) {
  py::handle key;
  kModelGetattr.bind(a, &key);
  py::object name = get(self, kName);
  auto* type = reinterpret_cast<PyTypeObject*>(g_attr_class().ptr());
  // While the column class keeps its own __init__, the new column is made as
  // that __init__ would make it, without the call through the class.
  if (class_attribute(type, ORBISK_NAME("__init__")) == g_attr_init().ptr()) {
    // The class's own __new__ (object's), which also lays out the attribute values.
    py::object column = steal(type->tp_new(type, kEmptyArgs().ptr(), nullptr));
    set(column, kName, name);
    set(column, kKey, key);
    return column;
  }
  // An __init__ replaced on the class after setup no longer matches the kept one, and the ordinary
  // call makes sure the replacement runs.
  return call(g_attr_class(), name, key);
}

// ---------------------------------------------------------------------------
// StrQuery: fields, filters, ordering, limit and offset, rendered on demand.

const Signature kQueryInit("__init__", {"*args"});
// Fields are stored as given and turned into text at rendering. The filter list is new for each
// query, so queries do not share filters.
py::object query_init(py::handle self, FastArgs a) {
  py::tuple fields;
  kQueryInit.bind(a, nullptr, fields);
  set(self, kFields, fields);
  set(self, kFilters, py::list());
  set(self, kOrder, py::none());
  set(self, kLimit, py::none());
  set(self, kOffset, py::none());
  return py::none();
}

const Signature kQueryFilter("filter", {"*args"});
// Filters accumulate across calls, and the same query is returned for chaining, so extending a
// base query changes the base too. A filter that is not text is accepted here and fails only when
// the query is rendered.
py::object query_filter(py::handle self, FastArgs a) {
  py::tuple args;
  kQueryFilter.bind(a, nullptr, args);
  py::object filters = get(self, kFilters);
  for (py::handle f : args) call_method(filters, ORBISK_NAME("append"), f);
  return borrow(self);
}

const Signature kQueryOrderBy("order_by", {"*order"});
// Unlike filter, a second call replaces the first. A call without arguments stores an empty tuple,
// which is not None and so renders as .order_by().
py::object query_order_by(py::handle self, FastArgs a) {
  py::tuple order;
  kQueryOrderBy.bind(a, nullptr, order);
  set(self, kOrder, order);
  return borrow(self);
}

const Signature kQueryLimit("limit", {"limit"});
// Passing None removes the clause again, while 0 is kept and renders as .limit(0).
py::object query_limit(py::handle self, FastArgs a) {
  py::handle limit;
  kQueryLimit.bind(a, &limit);
  set(self, kLimit, limit);
  return borrow(self);
}

// Its one parameter is named `limit`, as callers pass it.
const Signature kQueryOffset("offset", {"limit"});
py::object query_offset(py::handle self, FastArgs a) {
  py::handle limit;
  kQueryOffset.bind(a, &limit);
  set(self, kOffset, limit);
  return borrow(self);
}

py::object join(const Name& sep, py::handle items) { return steal(PyUnicode_Join(sep.ptr(), items.ptr())); }

py::object query_str(py::handle self, FastArgs a) {
  kStr.bind(a, nullptr);
  py::list field_texts;
  py::object items = steal(PyObject_GetIter(get(self, kFields).ptr()));
  while (PyObject* raw = PyIter_Next(items.ptr())) {
    py::object f = steal(raw);
    // Fields need str() because they may be column or table objects; filters and order entries are
    // joined as they are and must already be text.
    field_texts.append(steal(PyObject_Str(f.ptr())));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object fields = join(ORBISK_NAME(", "), field_texts);
  py::object filters = join(ORBISK_NAME(", "), get(self, kFilters));
  py::object order = get(self, kOrder);
  py::object order_text = order.is_none() ? py::str() : concat({ORBISK_NAME(".order_by("), join(ORBISK_NAME(","), order), ORBISK_NAME(")")});
  py::object limit = get(self, kLimit);
  // The limit bypasses _encode, so text is not quoted: "5" and 5 both give .limit(5).
  py::object limit_text = limit.is_none() ? py::str() : steal(PyUnicode_Format(ORBISK_NAME(".limit(%s)").ptr(), limit.ptr()));
  py::object offset = get(self, kOffset);
  py::object offset_text =
      offset.is_none() ? py::str() : steal(PyUnicode_Format(ORBISK_NAME(".offset(%s)").ptr(), offset.ptr()));
  return concat({ORBISK_NAME("query("), fields, ORBISK_NAME(").filter("), filters, ORBISK_NAME(")"), order_text,
                 limit_text, offset_text});
}

// Each entry is at once the module attribute, the table name in the rendered text and an entry of
// __all__.
const char* const kTables[] = {"bonus",        "valuation",  "balance",       "cashflow",     "income",
                               "profit_report", "profit_forecast", "operating", "debtrepay",    "profit",
                               "growth",       "cashflow_sq", "income_sq",     "profit_sq",    "growth_sq",
                               "asharevalue",  "ashareoperate", "asharedebt",  "ashareprofit"};

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(fundq_tables, m) {
  using namespace orbisk;
  number_abc.get();
  iterable_abc.get();

  // The class redefines equality and has no hash.
  ClassBuilder attr(m, "StrModelAttr");
  // With __hash__ set to None, hash() raises TypeError, so a column cannot be a dict key or a set
  // member.
  attr.attr("__hash__", py::none())
      .method<attr_init>(kAttrInit)
      .method<attr_encode>(kAttrEncode)
      .method<attr_str>(kStr)
      .method<attr_operation<kEq>>(kEq.sig)
      .method<attr_operation<kNe>>(kNe.sig)
      .method<attr_operation<kLt>>(kLt.sig)
      .method<attr_operation<kGt>>(kGt.sig)
      .method<attr_operation<kLe>>(kLe.sig)
      .method<attr_operation<kGe>>(kGe.sig)
      .method<attr_operation<kIn>>(kIn.sig)
      .method<attr_operation<kIs>>(kIs.sig)
      .method<attr_operation<kAny>>(kAny.sig)
      .method<attr_operation<kAll>>(kAll.sig)
      .method<attr_operation<kLabel>>(kLabel.sig)
      .method<attr_order<kAsc>>(kAsc.sig)
      .method<attr_order<kDesc>>(kDesc.sig);
  g_attr_class.keep(attr.finish());
  // Read back from the finished class, because model_getattr compares by identity with what the
  // class lookup returns.
  g_attr_init.keep(borrow(class_attribute(reinterpret_cast<PyTypeObject*>(g_attr_class().ptr()), ORBISK_NAME("__init__"))));

  ClassBuilder model(m, "StrModel");
  model.method<model_init>(kModelInit).method<model_str>(kStr).getattr_after_lookup<model_getattr>(kModelGetattr);
  py::object model_class = model.finish();

  ClassBuilder query(m, "StrQuery");
  query.method<query_init>(kQueryInit)
      .method<query_filter>(kQueryFilter)
      .method<query_order_by>(kQueryOrderBy)
      .method<query_limit>(kQueryLimit)
      .method<query_offset>(kQueryOffset)
      .method<query_str>(kStr);
  query.finish();

  // A star import takes only the names listed here: the tables, not the three classes.
  py::list all;
  for (const char* name : kTables) {
    m.attr(name) = call(model_class, py::str(name));
    all.append(py::str(name));
  }
  m.attr("__all__") = all;
}
