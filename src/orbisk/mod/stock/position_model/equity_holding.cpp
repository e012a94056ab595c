// The stock position the engine keeps per instrument: shares, average price with
// fees folded in, the T+1 lock, shares frozen by open sell orders, splits and
// cash dividends, valuation against the price board, and the display row.
//
// The numeric fields are the typed book of native/equity_book.h inside a core
// (_EquityHoldingCore); the public class
// EquityHolding derives from the engine's BasePosition and from that core.  The
// broker mirror writes _quantity, _avg_price, _non_closable, _frozen and
// _transaction_cost directly, so those names are the core's read/write fields.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "native/equity_book.h"
#include "pybridge/bridge.h"
#include "pybridge/class_call.h"
#include "pybridge/fast.h"
#include "pybridge/inline.h"
#include "pybridge/number.h"

namespace orbisk {
namespace {

// What an EquityHolding object holds in place of a dictionary: the numbers and
// the attributes the engine's base class and the position set on every object.
struct HoldingRecord {
  EquityBook numbers;
  PyObject* order_book_id = nullptr;
  PyObject* env = nullptr;
  PyObject* instrument = nullptr;
  PyObject* position_days = nullptr;

  void reset() { numbers = EquityBook(); }
  int traverse(visitproc visit, void* arg) {
    Py_VISIT(order_book_id);
    Py_VISIT(env);
    Py_VISIT(instrument);
    Py_VISIT(position_days);
    return 0;
  }
  void clear() {
    Py_CLEAR(order_book_id);
    Py_CLEAR(env);
    Py_CLEAR(instrument);
    Py_CLEAR(position_days);
  }
};

const Number kZero = Number::of_int(0);
const Number kOne = Number::of_int(1);

// The module's own namespace: names are looked up at call time, as module
// globals are, so that replacing one (a logger, the environment) takes effect.
PyObject* g_globals = nullptr;
bool g_assertions = true;

py::object global(const Name& name) {
  PyObject* v = PyDict_GetItemWithError(g_globals, name.ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(PyExc_NameError, std::string("name '") + name.c_str() + "' is not defined");
  }
  return py::reinterpret_borrow<py::object>(v);
}

// The typed fields of an object of the class.  An object made by __new__ alone
// has no constructed core: refuse it rather than read unset memory.
EquityBook& core(py::handle self) {
  InlineObject<HoldingRecord>* obj = inline_object<HoldingRecord>(self);
  if (obj == nullptr) {
    raise(PyExc_TypeError, std::string("an EquityHolding is required, not ") +
                               Py_TYPE(self.ptr())->tp_name);
  }
  EquityBook* c = obj->initialised ? &obj->value.numbers : nullptr;
  if (c == nullptr) {
    raise(PyExc_AttributeError, std::string("'") + Py_TYPE(self.ptr())->tp_name +
                                    "' object is not initialised: __init__() was not called");
  }
  return *c;
}

// The interpreter's == and != (enumeration members, instrument type texts, ...).
bool py_equal(py::handle a, py::handle b, int op = Py_EQ) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A property read through the object, so that the package decorator around it
// (and any subclass override) is honoured.
Number read_number(py::handle self, const Name& name) { return to_number(get(self, name), name.c_str()); }

ClassCall g_get_instance("get_instance");
py::object current_env() { return g_get_instance(global(ORBISK_NAME("Environment"))); }

py::object side_member(const Name& name) { return get(global(ORBISK_NAME("SIDE")), name); }

// INSTRUMENT_TYPE.CBOND.value, read at call time through the module global; an
// enumeration member's value never changes, so it is kept per member object.
py::object cbond_type_value() {
  static PyObject* member = nullptr;  // strong, kept for the process
  static PyObject* value = nullptr;
  static ClassAttribute cbond("CBOND");
  py::object current = cbond(global(ORBISK_NAME("INSTRUMENT_TYPE")));
  if (current.ptr() != member) {
    py::object v = get(current, ORBISK_NAME("value"));
    Py_XDECREF(member);
    Py_XDECREF(value);
    member = current.inc_ref().ptr();
    value = v.release().ptr();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------------------
// Construction and external records.

void set_equity_holding(py::object self, py::object record) {
  check_c_stack();  // reached through pybind11, which does not check
  py::object lookup = get(record, ORBISK_NAME("get"));
  // Convert everything before writing, so a bad record leaves the position as it was.
  py::object order_book_id = lookup("order_book_id", py::none());
  Number transaction_cost = to_number(lookup("transaction_cost", 0), "transaction_cost");
  py::object last_price_value = lookup("last_price", 0);
  Number last_price = last_price_value.is_none() ? Number::of_float(kNaN)
                                                 : to_number(last_price_value, "last_price");
  Number quantity = to_number(lookup("quantity", 0), "quantity");
  Number frozen = to_number(lookup("forzen", 0), "forzen");
  Number non_closable = to_number(lookup("non_closable", 0), "non_closable");
  Number avg_price = to_number(lookup("avg_price", 0), "avg_price");

  set(self, ORBISK_NAME("_order_book_id"), order_book_id);
  EquityBook& c = core(self);
  c.set(EquityBook::kTransactionCost, transaction_cost);
  c.set(EquityBook::kLastPrice, last_price);
  c.set(EquityBook::kQuantity, quantity);
  c.set(EquityBook::kFrozen, frozen);
  c.set(EquityBook::kNonClosable, non_closable);
  c.set(EquityBook::kAvgPrice, avg_price);
}

// ---------------------------------------------------------------------------
// Prices and valuation.

py::object last_price(py::object self) {
  const EquityBook& c = core(self);
  if (!c.last_price().is_nan()) return from_number(c.last_price());
  // Not stored: the next read asks the board again.
  return call_method(get(current_env(), ORBISK_NAME("price_board")), ORBISK_NAME("get_last_price"), get(self, ORBISK_NAME("_order_book_id")));
}

void update_last_price(py::object self, py::object event) {
  check_c_stack();  // reached through pybind11, which does not check
  const char* op = "get_last_price";
  if (!event.is_none()) {
    py::object event_type = get(event, ORBISK_NAME("event_type"));
    py::object events = global(ORBISK_NAME("EVENT"));
    if (py_equal(event_type, get(events, ORBISK_NAME("SETTLEMENT"))) ||
        py_equal(event_type, get(events, ORBISK_NAME("BEFORE_TRADING")))) {
      op = "get_close_price";
    } else if (py_equal(event_type, get(events, ORBISK_NAME("POST_BEFORE_TRADING")))) {
      core(self).set(EquityBook::kLastPrice, Number::of_float(kNaN));
      return;
    }
  }
  py::object price =
      call_method(get(current_env(), ORBISK_NAME("price_board")), op, get(self, ORBISK_NAME("_order_book_id")));
  // A missing price (NaN, or None as the field takes it) never replaces a known one.
  if (price.is_none() || is_nan(price)) return;
  Number value = to_number(price, "price");
  core(self).set(EquityBook::kLastPrice, value);
}

Number pnl_value(py::handle self) {
  Number price = read_number(self, ORBISK_NAME("last_price"));
  return pnl(core(self), price);
}

Number market_value_value(py::handle self) {
  Number price = read_number(self, ORBISK_NAME("last_price"));
  return market_value(core(self), price);
}

Number cost_value(py::handle self) {
  Number avg = read_number(self, ORBISK_NAME("avg_price"));
  return cost(core(self), avg);
}

Number profit_rate_value(py::handle self) {
  Number c = read_number(self, ORBISK_NAME("cost"));
  if (c == kZero) return kZero;
  return profit_rate(read_number(self, ORBISK_NAME("pnl")), c);
}

Number draw_down_value(py::handle self) {
  Number rate = read_number(self, ORBISK_NAME("profit_rate"));
  return draw_down(rate, core(self).max_profit_rate());
}

// The close of the trading day before, ex-rights: (close - cash dividend) / split ratio
// for a dividend booked and a split effective on the current calendar day.
Number prev_close_value(py::handle self) {
  py::object env = get(self, ORBISK_NAME("_env"));
  py::object order_book_id = get(self, ORBISK_NAME("_order_book_id"));
  py::object instrument = get(env, ORBISK_NAME("get_instrument"))(order_book_id);
  py::object calendar_dt = get(env, ORBISK_NAME("calendar_dt"));
  Number p = to_number(get(env, ORBISK_NAME("data_source")).attr("get_pre_close_price")(instrument, calendar_dt),
                       "previous close");
  py::object day = get(calendar_dt, ORBISK_NAME("date"))();
  py::object proxy = get(env, ORBISK_NAME("data_proxy"));

  py::object dividend = get(proxy, ORBISK_NAME("get_dividend_by_book_date"))(order_book_id, day);
  std::optional<Number> per_share;
  PyObject* amount = PyObject_GetAttrString(dividend.ptr(), "amount");
  if (amount != nullptr) {
    per_share = to_number(py::reinterpret_steal<py::object>(amount), "dividend amount");
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();  // no dividend booked today
  } else {
    throw py::error_already_set();
  }

  py::object ratio = get(proxy, ORBISK_NAME("get_split_by_ex_date"))(order_book_id, day);
  std::optional<Number> split_ratio;
  if (truthy(ratio)) split_ratio = to_number(ratio, "split ratio");
  return ex_rights_close(p, per_share ? &*per_share : nullptr, split_ratio ? &*split_ratio : nullptr);
}

Number markup_value(py::handle self) {
  Number price = read_number(self, ORBISK_NAME("last_price"));
  // Without a previous close there is no change of the day to report.
  return markup(price, read_number(self, ORBISK_NAME("prev_close_price")));
}

py::object value_percent(py::object self) {
  py::object accounts = get(current_env(), ORBISK_NAME("portfolio")).attr("accounts");
  py::object key = global(ORBISK_NAME("DEFAULT_ACCOUNT_TYPE")).attr("STOCK").attr("name");
  int has = PySequence_Contains(accounts.ptr(), key.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return py::int_(0);
  Number total = to_number(accounts[key].attr("total_value"), "total_value");
  if (total == kZero) return py::int_(0);
  return from_number(read_number(self, ORBISK_NAME("market_value")) / total);
}

// ---------------------------------------------------------------------------
// Holding operations.

py::object datetime_value(py::handle) { return get(current_env(), ORBISK_NAME("calendar_dt")); }

py::object position_days(py::object self) {
  py::object first = get(self, ORBISK_NAME("_position_days"));
  if (!truthy(first)) return py::int_(0);
  py::object now = get(self, ORBISK_NAME("datetime"));
  return (now - first).attr("days");
}

py::dict get_state(py::object self) {
  check_c_stack();  // reached through pybind11, which does not check
  py::object price = get(self, ORBISK_NAME("last_price"));
  const EquityBook& c = core(self);
  py::dict state;
  state["order_book_id"] = get(self, ORBISK_NAME("_order_book_id"));
  state["quantity"] = from_number(c.quantity());
  state["avg_price"] = from_number(c.avg_price());
  state["non_closable"] = from_number(c.non_closable());
  state["frozen"] = from_number(c.frozen());
  state["transaction_cost"] = from_number(c.transaction_cost());
  state["positions_days"] = get(self, ORBISK_NAME("_position_days"));
  state["max_profit_rate"] = from_number(c.max_profit_rate());
  state["last_price"] = price;
  return state;
}

bool state_has(py::handle state, const char* key) {
  int r = PySequence_Contains(state.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

void set_state(py::object self, py::object state) {
  check_c_stack();  // reached through pybind11, which does not check
  if (g_assertions && !py_equal(state["order_book_id"], get(self, ORBISK_NAME("_order_book_id")))) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  // Every value is read and checked before any field changes: a state that
  // fails to load leaves the position as it was.
  Number quantity = to_number(state["quantity"], "quantity");
  Number avg_price = to_number(state["avg_price"], "avg_price");
  Number non_closable = to_number(state["non_closable"], "non_closable");
  Number frozen = to_number(state["frozen"], "frozen");
  Number transaction_cost = to_number(state["transaction_cost"], "transaction_cost");
  bool has_days = state_has(state, "positions_days");
  py::object days = has_days ? py::object(state["positions_days"]) : py::none();
  bool has_rate = state_has(state, "max_profit_rate");
  Number max_profit_rate = has_rate ? to_number(state["max_profit_rate"], "max_profit_rate") : kZero;
  bool has_price = state_has(state, "last_price");
  Number last_price = Number::of_float(kNaN);
  if (has_price) {
    py::object price = state["last_price"];
    if (!price.is_none()) last_price = to_number(price, "last_price");
  }
  core(self);  // refuses an object without __init__ before anything changes
  if (has_days) set(self, ORBISK_NAME("_position_days"), days);
  // From here no Python code runs: the fields the state names are written, the
  // others keep what concurrent writers gave them.
  EquityBook& c = core(self);
  c.set(EquityBook::kQuantity, quantity);
  c.set(EquityBook::kAvgPrice, avg_price);
  c.set(EquityBook::kNonClosable, non_closable);
  c.set(EquityBook::kFrozen, frozen);
  c.set(EquityBook::kTransactionCost, transaction_cost);
  if (has_rate) c.set(EquityBook::kMaxProfitRate, max_profit_rate);
  if (has_price) c.set(EquityBook::kLastPrice, last_price);
}

std::string text_of(Number n) { return std::string(py::str(from_number(n))); }

void apply_trade(py::object self, py::object trade) {
  core(self);
  // Everything that runs Python code comes first, and every field of the fill is
  // checked before anything changes: a value a careless caller hands in (NaN, a
  // side given as text) is refused with the field's name, never booked.
  static PropertyRead read_side("side"), read_quantity("last_quantity"), read_price("last_price"),
      read_fee("transaction_cost");
  py::object side = read_side(trade);
  Number quantity = to_number(read_quantity(trade), "last_quantity");
  Number price = to_number(read_price(trade), "last_price");
  Number fee = to_number(read_fee(trade), "transaction_cost");
  static ClassAttribute side_buy("BUY"), side_sell("SELL");
  py::object sides = global(ORBISK_NAME("SIDE"));
  bool buy = py_equal(side, side_buy(sides));
  if (!buy && !py_equal(side, side_sell(sides))) {
    raise(PyExc_ValueError, "side must be SIDE.BUY or SIDE.SELL, not " + std::string(py::repr(side)));
  }
  if (!quantity.is_finite() || kZero > quantity) {
    raise(PyExc_ValueError, "last_quantity must be a count of shares, not " + text_of(quantity));
  }
  if (!price.is_finite()) raise(PyExc_ValueError, "last_price must be a finite price, not " + text_of(price));
  if (!fee.is_finite()) raise(PyExc_ValueError, "transaction_cost must be a finite amount, not " + text_of(fee));
  bool first_fill = get(self, ORBISK_NAME("_position_days")).is_none();
  py::object first_dt = first_fill ? py::object(get(self, ORBISK_NAME("datetime"))) : py::none();
  // Convertible bonds trade T+0.
  bool locks = buy && truthy(get(self, ORBISK_NAME("stock_t1"))) &&
               py_equal(get(get(self, ORBISK_NAME("_instrument")), ORBISK_NAME("type")), cbond_type_value(),
                        Py_NE);

  // ... then the fields it changes are read, computed and written with none in
  // between, so a concurrent writer's change (the broker's _frozen) stays.
  apply_fill(core(self), EquityFill{buy, quantity, price, fee, locks});
  if (first_fill) set(self, ORBISK_NAME("_position_days"), first_dt);
}

py::object apply_trade_method(py::handle self, FastArgs a) {
  static const Signature sig("apply_trade", {"trade"});
  py::handle trade;
  sig.bind(a, &trade);
  apply_trade(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(trade));
  return py::none();
}

void apply_settlement(py::object self) {
  check_c_stack();  // reached through pybind11, which does not check
  Number rate = read_number(self, ORBISK_NAME("profit_rate"));
  // The rate is read again for the assignment, as the position always did.
  Number again = core(self).max_profit_rate() > rate ? rate : read_number(self, ORBISK_NAME("profit_rate"));
  settle(core(self), rate, again);
}

void split_shares(py::object self, py::object ratio_value) {
  check_c_stack();  // reached through pybind11, which does not check
  Number ratio = to_number(ratio_value, "ratio");
  // Computed in full before the first write (a failed rounding changes nothing);
  // no Python code runs between reading and writing the fields.
  orbisk::split(core(self), ratio);
}

void pay_dividend(py::object self, py::object per_share) {
  check_c_stack();  // reached through pybind11, which does not check
  Number d = to_number(per_share, "dividend_per_share");
  orbisk::dividend(core(self), d);
}

// Only sell orders move the frozen count.
void adjust_frozen(py::object self, py::object order, const char* field, int sign) {
  check_c_stack();  // reached through pybind11, which does not check
  if (!py_equal(get(order, ORBISK_NAME("side")), side_member(ORBISK_NAME("SELL")))) return;
  Number amount = to_number(get(order, field), field);
  orbisk::adjust_frozen(core(self), amount, sign);
}

// ---------------------------------------------------------------------------
// Display.

py::list output_json(py::object self) {
  check_c_stack();  // reached through pybind11, which does not check
  py::dict row;
  row["symbol_ty"] = "CUSTOM";
  row["asset_code"] = get(self, ORBISK_NAME("order_book_id"));
  row["profit_and_loss"] = get(self, ORBISK_NAME("pnl"));
  row["avg_price"] = get(self, ORBISK_NAME("avg_price"));
  row["close_price"] = get(self, ORBISK_NAME("last_price"));
  row["pos_amount"] = get(self, ORBISK_NAME("quantity"));
  row["pos_value"] = get(self, ORBISK_NAME("market_value"));
  row["pos_type"] = "STOCK";
  row["markup"] = get(self, ORBISK_NAME("markup"));
  py::list rows;
  int held = PyObject_RichCompareBool(py::object(row["pos_amount"]).ptr(), py::int_(0).ptr(), Py_GT);
  if (held < 0) throw py::error_already_set();
  if (held) rows.append(row);
  return rows;
}

py::str holding_repr(py::object self) {
  check_c_stack();  // reached through pybind11, which does not check
  static const char* const kFields[][2] = {
      {"symbol", "_order_book_id"}, {"amount", "_quantity"},
      {"available_amount", "sellable"}, {"pnl", "pnl"},
      {"market_value", "market_value"}, {"cost_basis", "cost_basis"},
      {"last_price", "last_price"}, {"datetime", "datetime"},
      {"position_days", "position_days"}, {"profit_rate", "profit_rate"},
      {"draw_down", "draw_down"}, {"markup", "markup"},
      {"pre_price", "prev_close_price"},
  };
  py::dict view;
  for (const auto& field : kFields) view[field[0]] = self.attr(field[1]);
  return py::str("EquityHolding({})").format(view);
}

void warn_abandoned(const char* qualified_name) {
  py::object text = global(ORBISK_NAME("_"))("[abandon] {} is no longer valid.");
  global(ORBISK_NAME("user_system_log")).attr("warn")(get(text, ORBISK_NAME("format"))(qualified_name));
}

py::object quantity_getter(py::handle self) { return from_number(core(self).quantity()); }
py::object avg_price_getter(py::handle self) { return from_number(reported_avg_price(core(self))); }
py::object last_price_getter(py::handle self) { return last_price(py::reinterpret_borrow<py::object>(self)); }
py::object market_value_getter(py::handle self) { return from_number(market_value_value(self)); }
py::object pnl_getter(py::handle self) { return from_number(pnl_value(self)); }

// ---------------------------------------------------------------------------
// Class assembly.

template <typename Getter>
void add_property(py::object& cls, const char* name, Getter getter, const char* doc = nullptr,
                  bool decorated = false) {
  // The getter carries the docstring too, as a def's would.
  py::object decorator = decorated ? global(ORBISK_NAME("update_invalid_nan")) : py::object();
  def_computed(cls, name, getter, doc, decorator);
}

template <typename F, typename... Extra>
void add_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) =
      py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

template <EquityBook::Field Field>
PyObject* field_get(PyObject* self, void*) noexcept {
  try {
    return from_number(core(self).get(Field)).release().ptr();
  } catch (...) {
    return fast_detail::set_python_error();
  }
}

template <EquityBook::Field Field, bool kNoneIsNaN>
int field_set(PyObject* self, PyObject* value, void* name) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  try {
    Number v = kNoneIsNaN && value == Py_None ? Number::of_float(kNaN)
                                              : to_number(value, static_cast<const char*>(name));
    core(self).set(Field, v);
    return 0;
  } catch (...) {
    fast_detail::set_python_error();
    return -1;
  }
}

template <EquityBook::Field Field, bool kNoneIsNaN = false>
PyGetSetDef number_field(const char* name) {
  return {name, &field_get<Field>, &field_set<Field, kNoneIsNaN>, nullptr, const_cast<char*>(name)};
}

#define ORBISK_RECORD_MEMBER(name, field) \
  {name, T_OBJECT_EX, inline_offset<HoldingRecord>(offsetof(HoldingRecord, field)), 0, nullptr}

PyMemberDef g_members[] = {
    ORBISK_RECORD_MEMBER("_order_book_id", order_book_id),
    ORBISK_RECORD_MEMBER("_env", env),
    ORBISK_RECORD_MEMBER("_instrument", instrument),
    ORBISK_RECORD_MEMBER("_position_days", position_days),
    {nullptr, 0, 0, 0, nullptr},
};
#undef ORBISK_RECORD_MEMBER

PyGetSetDef g_fields[] = {
    number_field<EquityBook::kQuantity>("_quantity"),
    number_field<EquityBook::kAvgPrice>("_avg_price"),
    number_field<EquityBook::kNonClosable>("_non_closable"),
    number_field<EquityBook::kFrozen>("_frozen"),
    number_field<EquityBook::kTransactionCost>("_transaction_cost"),
    number_field<EquityBook::kMaxProfitRate>("_max_profit_rate"),
    number_field<EquityBook::kLastPrice, true>("_last_price"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(equity_holding, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "The stock position model: EquityHolding.";
  py::options options;
  options.disable_function_signatures();
  register_number_errors(m);
  g_globals = py::object(get(m, "__dict__")).release().ptr();  // kept for the process
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;

  set(m, "math", py::module_::import("math"));
  set(m, "BasePosition", py::module_::import("pellix.model.base_position").attr("BasePosition"));
  py::module_ engine_const = py::module_::import("pellix.const");
  set(m, "DEFAULT_ACCOUNT_TYPE", get(engine_const, "DEFAULT_ACCOUNT_TYPE"));
  set(m, "SIDE", get(engine_const, "SIDE"));
  set(m, "Environment", py::module_::import("pellix.environment").attr("Environment"));
  set(m, "_", py::module_::import("orbisk.mod.stock.utils.i18n").attr("gettext"));
  set(m, "user_system_log", py::module_::import("pellix.utils.logger").attr("user_system_log"));
  set(m, "EVENT", py::module_::import("pellix.events").attr("EVENT"));
  set(m, "update_invalid_nan", py::module_::import("orbisk.mod.stock.utils").attr("update_invalid_nan"));
  set(m, "INSTRUMENT_TYPE", py::module_::import("orbisk.mod.stock.model").attr("INSTRUMENT_TYPE"));

  // The record sits inside the object; a dictionary is made only for attributes
  // outside code adds.
  py::object core_type = make_inline_type<HoldingRecord>(m, "_EquityHoldingCore", g_members, g_fields);

  py::dict body;
  body["__doc__"] = "The position of one instrument held in the stock account.";
  py::list abandon;
  for (const char* name : {"bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"}) {
    abandon.append(name);
  }
  body["__abandon_properties__"] = abandon;
  body["stock_t1"] = true;
  body["cash_return_by_stock_delisted"] = true;

  py::object cls = make_engine_class(
      m, "EquityHolding", get(m, "BasePosition"), core_type, body,
      [core_type](py::object self, py::object order_book_id) {
        get(core_type, "__init__")(self);
        get(global(ORBISK_NAME("BasePosition")), "__init__")(self, order_book_id);
        for (EquityBook::Field f : {EquityBook::kQuantity, EquityBook::kAvgPrice, EquityBook::kNonClosable,
                                    EquityBook::kFrozen, EquityBook::kTransactionCost}) {
          core(self).set(f, kZero);
        }
        set(self, "_position_days", py::none());
        core(self).set(EquityBook::kMaxProfitRate, kZero);
      },
      py::arg("self"), py::arg("order_book_id"));

  add_method(cls, "__repr__", &holding_repr);
  add_method(cls, "set_equity_holding", &set_equity_holding, py::arg("symbol_dict"));
  add_property(cls, "symbol", [](py::object self) { return get(self, "_order_book_id"); });
  add_property(cls, "amount", [](py::object self) { return from_number(core(self).quantity()); });
  add_property(cls, "available_amount", [](py::object self) { return get(self, "sellable"); });
  add_property(cls, "cost_basis", [](py::object self) { return get(self, "avg_price"); });
  add_property(cls, "datetime", [](py::handle self) { return datetime_value(py::reinterpret_borrow<py::object>(self)); });
  add_property(cls, "position_days", [](py::handle self) { return position_days(py::reinterpret_borrow<py::object>(self)); });
  add_property(cls, "profit_rate", [](py::object self) { return from_number(profit_rate_value(self)); });
  add_property(cls, "cost", [](py::object self) { return from_number(cost_value(self)); });
  add_property(cls, "max_profit_rate", [](py::object self) { return from_number(core(self).max_profit_rate()); });
  add_property(cls, "draw_down", [](py::object self) { return from_number(draw_down_value(self)); });
  add_method(cls, "get_state", &get_state);
  add_method(cls, "set_state", &set_state, py::arg("state"));
  def_method<apply_trade_method>(cls, "apply_trade");
  add_method(cls, "apply_settlement", &apply_settlement);
  add_method(cls, "reset_frozen", [](py::object self, py::object frozen) {
    check_c_stack();
    Number value = to_number(frozen, "frozen");
    core(self).set(EquityBook::kFrozen, value);
  }, py::arg("frozen"));
  // A stock position never reports part of a closing fill as closing today's shares.
  add_method(cls, "cal_close_today_amount", [](py::object, py::args) { return 0; });
  add_property(cls, "type", [](py::object) {
    return get(get(global(ORBISK_NAME("DEFAULT_ACCOUNT_TYPE")), ORBISK_NAME("STOCK")), ORBISK_NAME("name"));
  });
  add_method(cls, "split_", &split_shares, py::arg("ratio"));
  add_method(cls, "dividend_", &pay_dividend, py::arg("dividend_per_share"));
  add_method(cls, "on_order_pending_new_", [](py::object self, py::object order) {
    adjust_frozen(self, order, "quantity", +1);
  }, py::arg("order"));
  add_method(cls, "on_order_creation_reject_", [](py::object self, py::object order) {
    adjust_frozen(self, order, "quantity", -1);
  }, py::arg("order"));
  add_method(cls, "on_order_cancel_", [](py::object self, py::object order) {
    adjust_frozen(self, order, "unfilled_quantity", -1);
  }, py::arg("order"));
  // The valuation reads, called per bar and per fill: getters without a capsule.
  py::object nan_filter = global(ORBISK_NAME("update_invalid_nan"));
  def_computed<quantity_getter>(cls, "quantity", "[int] 当前持仓股数");
  def_computed<avg_price_getter>(cls, "avg_price", "[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均",
                                 nan_filter);
  def_computed<pnl_getter>(cls, "pnl", nullptr, nan_filter);
  add_property(cls, "sellable", [](py::object self) {
    return from_number(sellable(core(self)));
  }, "[int] 该仓位可卖出股数。T＋1的市场中sellable = 所有持仓 - 今日买入的仓位 - 已冻结");
  def_computed<market_value_getter>(cls, "market_value", nullptr, nan_filter);
  add_property(cls, "transaction_cost", [](py::object self) {
    return from_number(core(self).transaction_cost());
  });
  add_property(cls, "value_percent", [](py::handle self) { return value_percent(py::reinterpret_borrow<py::object>(self)); },
               "[float] 获得该持仓的实时市场价值在股票投资组合价值中所占比例，取值范围[0, 1]");
  add_property(cls, "prev_close_price", [](py::object self) { return from_number(prev_close_value(self)); },
               "昨日结算价\n:return: float");
  add_property(cls, "markup", [](py::object self) { return from_number(markup_value(self)); },
               "当日涨跌幅\n:return: float", true);
  def_computed<last_price_getter>(cls, "last_price", nullptr, nan_filter);
  add_method(cls, "update_last_price", &update_last_price, py::arg("event") = py::none());
  add_method(cls, "output_json", &output_json,
             "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示");
  add_property(cls, "bought_quantity", [](py::object self) {
    warn_abandoned("equity_holding.bought_quantity");
    return from_number(core(self).quantity());
  }, "[已弃用]");
  add_property(cls, "sold_quantity", [](py::object) {
    warn_abandoned("equity_holding.sold_quantity");
    return py::int_(0);
  }, "[已弃用]");
  add_property(cls, "bought_value", [](py::object self) {
    warn_abandoned("equity_holding.bought_value");
    const EquityBook& c = core(self);
    return from_number(c.quantity() * c.avg_price());
  }, "[已弃用]");
  add_property(cls, "sold_value", [](py::object) {
    warn_abandoned("equity_holding.sold_value");
    return py::int_(0);
  }, "[已弃用]");
  add_property(cls, "average_cost", [](py::object self) {
    warn_abandoned("equity_holding.average_cost");
    return from_number(core(self).avg_price());
  }, "[已弃用] 请使用 avg_price 获取持仓买入均价");
}
