// The trading API of one futures account, over the futures gateway client.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pybridge/args.h"
#include "pybridge/classes.h"
#include "pybridge/libs.h"
#include "pybridge/members.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// Builds a Python class that places and cancels futures orders and reads funds, positions, fills,
// orders and transfers through one gateway client. Construction stores the credentials and then
// connects; the orders and queries that follow share the client kept in _trader_rpc. A gateway
// reply is a pair that judge turns into a record with success, msg and result. Queries and
// cancelling go through Query, which logs the outcome and reports a failure as TradeException,
// while order sends its failures to _handle_exception, where a flag decides between raising and
// logging. The four open/close wrappers only prepare parameters and then call order.
constexpr const char* kModule = "orbisk.mod.tradeapi.api.futures_broker";
// Names the module binds; read at each use so that a caller may replace them.
const Export system_log("system_log", "orbisk.utils.logger:system_log");
const Export user_log("user_log", "orbisk.utils.logger:user_log");
const Export trade_exception("TradeException", "orbisk.utils.exception:TradeException");
const Export order_exception("OrderException", "orbisk.utils.exception:OrderException");
const Export trade_api("TradeAPI", "orbisk.mod.tradeapi.api.trade_app:TradeAPI");
const Export side_mixin("SideMixin", "orbisk.mod.tradeapi.api.trade_app:SideMixin");
const Export get_user_id("get_user_id", "orbisk.mod.talvo.utils.paths:get_user_id");
const Export get_security_info("get_security_info", "orbisk.mod.talvo.research.lab_api:get_security_info");
const Export name_dict("NameDict", "orbisk.mod.tradeapi.sdk.utils:NameDict");
const Export gateway_client("GatewayClient", "orbisk.mod.tradeapi.sdk.futgate_client:GatewayClient");
const Imported format_exc("traceback", "format_exc");
const Imported datetime_type("datetime", "datetime");
const Imported enum_type("enum", "Enum");

// The position of a name in the list is its index in the array that bind fills, so reordering
// parameters here means changing the arg[...] uses in the matching function.
const Signature kInit("__init__", {"broker_id", "account_id", "password", "encoding='utf-8'",
                                   "ignore_order_exception=False", "order_policy=None"});
const Signature kHandleException("_handle_exception", {"e"});
const Signature kConnectRpc("_connect_rpc", {});
const Signature kOrder("order", {"symbol", "amount", "price=None", "**order_params"});
const Signature kBuyOpen("buy_open", {"symbol", "amount", "price=None", "**order_params"});
// close_today comes fourth here and in kBuyClose because wrap_order reads it as arg[3].
const Signature kSellClose("sell_close", {"symbol", "amount", "price=None", "close_today=False", "**order_params"});
const Signature kSellOpen("sell_open", {"symbol", "amount", "price=None", "**order_params"});
const Signature kBuyClose("buy_close", {"symbol", "amount", "price=None", "close_today=False", "**order_params"});
const Signature kGetTradelogs("get_tradelogs", {});
const Signature kSecondaryOrders("secondary_orders", {});
const Signature kGetTransfers("get_transfers", {"start_date=None", "end_date=None"});
const Signature kGetOrders("get_orders", {"order_id=None"});
const Signature kCancelOrder("cancel_order", {"order_id"});

constexpr const char* kEmptyMessage = "参数输入有误";
// Matched as a part of a refused reply's message; streamed takes such a reply as "no rows" and not
// as a failure.
constexpr const char* kEmptyResult = "结果为空";

constexpr Name kSuccess("success"), kMsg("msg"), kResult("result"), kMakeReturn("make_return"),
    kCallRpc("call_rpc"), kTraderRpc("_trader_rpc"), kInstrumentId("instrument_id"), kUpper("upper"),
    kRevert("revert"), kSide("SIDE"), kGet("get"), kOrderNo("order_no"), kStatus("status"), kEmpty(""), kBlank(" ");

const Kept kZero([] { return py::int_(0); });

// A new, empty record of the package's record type.
py::object new_record() { return call(name_dict()); }

// "{}".format(value)
py::object format_text(py::handle value) { return steal(PyObject_Format(value.ptr(), kEmpty.ptr())); }
py::object concat(py::handle a, py::handle b) { return steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

// The date-time of a row: its date text, a blank when the date is true, its time
// text, parsed by pandas.
py::object row_timestamp(py::handle row, const Name& date_key, const Name& time_key) {
  // The date may be absent from a row, while the time is read as a required key.
  py::object date = get_or(row, date_key, kEmpty);
  py::object time = item(row, time_key);
  py::object text = format_text(date);
  // A date "20240105" and a time "09:30:00" give "20240105 09:30:00".
  if (truthy(date)) text = concat(concat(text, kBlank), format_text(time));
  else text = concat(concat(text, text), format_text(time));
  return call(get(pandas(), ORBISK_NAME("Timestamp")), text);
}

// "status" first, then the request's entries.
py::dict extras(const char* status, py::handle params) {
  // Keys keep their insertion order, so the status leads the log entry. An entry of params that is
  // itself called "status" would replace the value but keep the first place. A null params handle
  // adds nothing.
  py::dict extra;
  extra[kStatus] = py::str(status);
  if (params && PyDict_Update(extra.ptr(), params.ptr()) != 0) throw py::error_already_set();
  return extra;
}

// Runs `body`; an ordinary failure, a C++ one as the error it becomes, goes to
// `fail` as the one being handled.
template <typename Body, typename Fail>
py::object guard(Body&& body, Fail&& fail) {
  // What fail returns becomes the result of the whole call; order relies on this to return None
  // after a swallowed failure, while the handlers in Query always raise.
  return answer_failure([&] { return python_errors(body); }, std::forward<Fail>(fail));
}

// The reply record of one reply pair, through the client's make_return.
py::object judge(py::handle rpc, py::handle pair) {
  // Any iterable is accepted as the pair. The tuple owns the two items, so the borrowed references
  // passed to make_return stay alive during the call.
  py::object members = steal(PySequence_Tuple(pair.ptr()));
  Py_ssize_t n = PyTuple_GET_SIZE(members.ptr());
  // Follows the wording of Python's own unpacking errors: three items give "too many values to
  // unpack (expected 2)", one item gives "not enough values to unpack (expected 2, got 1)".
  if (n != 2) {
    raise(PyExc_ValueError, n > 2 ? "too many values to unpack (expected 2)"
                                  : "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  }
  return call_method(rpc, kMakeReturn, PyTuple_GET_ITEM(members.ptr(), 0), PyTuple_GET_ITEM(members.ptr(), 1));
}

// The message of a refused reply, or the stand-in text when it is empty.
std::string refusal(py::handle msg) { return truthy(msg) ? text_of(msg) : std::string(kEmptyMessage); }

// One query of the gateway reply convention.
struct Query {
  // The three texts are fixed per operation. With the stem "portfolio", for example, the log tags
  // are "portfolio_success" and "portfolio_fail".
  const char* method;  // trader call
  const char* stem;    // log tag stem
  const char* prefix;  // failure prefix
  std::string tag(const char* end) const { return std::string(stem) + end; }
  // Called inside guard, so this exception does not reach the caller directly: failed catches it,
  // logs it and raises a second TradeException whose trace contains this message.
  [[noreturn]] void refuse(py::handle msg) const {
    raise(trade_exception(), std::string(prefix) + ": " + refusal(msg));
  }
  void log_success(py::handle params) const {
    log_event(system_log(), ORBISK_NAME("info"), tag("_success"), extras("success", params));
  }
  // The failure path: the failure tag, then a TradeException carrying the trace.
  [[noreturn]] void failed(py::handle params) const {
    log_event(system_log(), ORBISK_NAME("error"), tag("_fail"), extras("fail", params));
    // format_exc reads the exception being handled, so this must run inside the failure handler;
    // called elsewhere it would have no trace to give.
    std::string trace = text_of(format_exc.call());
    raise(trade_exception(), std::string(prefix) + ": " + trace);
  }

  // Single-reply form: `on_success(result)` builds the result and logs the
  // success where the operation wants it (log_success(params)).
  template <typename OnSuccess>
  py::object single(py::handle self, py::handle params, OnSuccess&& on_success) const {
    // on_success also runs under the guard, so an error while it builds its record, such as a
    // missing field, is logged and raised like a gateway failure.
    return guard(
        [&] {
          py::object rpc = get(self, kTraderRpc);
          py::object pair = call_method(rpc, kCallRpc, py::str(method), params);
          py::object record = judge(rpc, pair);
          // The result is read only after this check, so a refused reply needs no usable result
          // entry.
          if (!truthy(item(record, kSuccess))) refuse(item(record, kMsg));
          return on_success(item(record, kResult));
        },
        [&](const py::error_already_set&) -> py::object { failed(params); });
  }

  // Streamed form: `on_row(row)` folds each row; `finish()` gives the result
  // once the stream has ended.
  template <typename OnRow, typename Finish>
  py::object streamed(py::handle self, py::handle params, OnRow&& on_row, Finish&& finish) const {
    return guard(
        [&] {
          py::object rpc = get(self, kTraderRpc);
          py::object stream = call_method(rpc, kCallRpc, py::str(method), params, "stream"_kw = true);
          // Each streamed pair carries its own success flag and is judged separately. A refusal
          // partway through raises, and the rows folded so far are dropped with the caller's
          // locals.
          for (py::handle pair : stream) {
            py::object record = judge(rpc, pair);
            if (truthy(item(record, kSuccess))) {
              on_row(item(record, kResult));
              continue;
            }
            py::object msg = item(record, kMsg);
            // An "empty result" message only skips this pair; an account with no rows therefore
            // ends with the empty list or dict that finish returns, and the success is still
            // logged.
            if (contains(msg, ORBISK_NAME(kEmptyResult))) continue;
            refuse(msg);
          }
          // The result is completed before the success is logged, so an error in finish leaves
          // only the fail tag.
          py::object result = finish();
          log_success(params);
          return result;
        },
        [&](const py::error_already_set&) -> py::object { failed(params); });
  }
};

py::object now_text() { return py::str(call_method(datetime_type(), ORBISK_NAME("now"))); }

// ---------------------------------------------------------------------------
// Construction and the order-failure filter.

py::object broker_init(py::handle self, FastArgs a) {
  py::handle arg[6];
  // Identifiers and password are stored as text, so a broker_id given as the number 9999 becomes
  // "9999". The remaining arguments are stored as passed.
  kInit.bind(a, arg);
  set(self, ORBISK_NAME("broker_id"), py::str(arg[0]));
  set(self, ORBISK_NAME("account_id"), py::str(arg[1]));
  set(self, ORBISK_NAME("password"), py::str(arg[2]));
  set(self, ORBISK_NAME("encoding"), arg[3]);
  set(self, ORBISK_NAME("user_id"), call(get_user_id()));
  set(self, ORBISK_NAME("order_policy"), arg[5]);
  set(self, ORBISK_NAME("_fund_token"), py::none());
  set(self, ORBISK_NAME("ignore_order_exception"), arg[4]);
  // Must come last: _connect_rpc reads broker_id, account_id and password back from the object.
  // The call goes through the attribute, so a subclass may supply its own connection.
  call_method(self, ORBISK_NAME("_connect_rpc"));
  return py::none();
}

py::object broker_connect_rpc(py::handle self, FastArgs a) {
  kConnectRpc.bind(a, nullptr);
  // The client is built before _trader_rpc is assigned, so if construction raises on a reconnect,
  // the earlier client stays in place.
  py::object client = call(gateway_client(), get(self, ORBISK_NAME("broker_id")), get(self, ORBISK_NAME("account_id")),
                           get(self, ORBISK_NAME("password")));
  set(self, kTraderRpc, client);
  return py::none();
}

[[noreturn]] void raise_again(py::handle e) {
  // Only exception instances can be raised again; anything else, an exception class included,
  // becomes a TypeError.
  if (!PyExceptionInstance_Check(e.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
  raise_instance(e);
}

py::object broker_handle_exception(py::handle self, FastArgs a) {
  py::handle e;
  kHandleException.bind(a, &e);
  // With the flag off every exception is raised again. With it on, only an OrderException is
  // swallowed: its text goes to the user log and the caller gets None.
  if (!truthy(get(self, ORBISK_NAME("ignore_order_exception")))) raise_again(e);
  int is_order = PyObject_IsInstance(e.ptr(), order_exception().ptr());
  // A negative answer means that the instance check itself raised, and that error is passed on.
  if (is_order < 0) throw py::error_already_set();
  if (!is_order) raise_again(e);
  call_method(user_log(), ORBISK_NAME("error"), py::str(e));
  return py::none();
}

py::object handle_exception(py::handle self, const std::string& text) {
  // Goes through the Python method and not the C++ function, so an override of _handle_exception
  // in a subclass also governs order failures.
  return call_method(self, ORBISK_NAME("_handle_exception"), call(order_exception(), py::str(text)));
}

// ---------------------------------------------------------------------------
// Order entry.

py::object broker_order(py::handle self, FastArgs a) {
  py::handle arg[3];
  py::dict order_params;
  kOrder.bind(a, arg, order_params);
  // Owned references, since the order policy below may replace amount and price with new objects.
  py::object symbol = py::reinterpret_borrow<py::object>(arg[0]);
  py::object amount = py::reinterpret_borrow<py::object>(arg[1]);
  py::object price = py::reinterpret_borrow<py::object>(arg[2]);

  py::object policy = get(self, ORBISK_NAME("order_policy"));
  if (truthy(policy)) {
    // The policy sees the order as the caller gave it. A false answer leaves it unchanged;
    // otherwise both amount and price are taken from the answer, and the checks below apply to the
    // new values.
    py::object vary = call(policy, symbol, amount, price);
    if (truthy(vary)) {
      amount = call_method(vary, ORBISK_NAME("get_vary_amount"));
      price = call_method(vary, ORBISK_NAME("get_vary_price"));
    }
  }
  // A price of None or 0 counts as no price: the request then has no limit_price and uses
  // order_price_type 4 instead of 1.
  bool priced = truthy(price);
  if (priced) {
    static const Kept inf([] { return py::float_(std::numeric_limits<double>::infinity()); });
    static const Kept minus_inf([] { return py::float_(-std::numeric_limits<double>::infinity()); });
    // Both comparisons are strict, so either infinity fails one of them, and NaN fails too because
    // every ordering comparison with it is false.
    if (!(compare(minus_inf(), price, Py_LT) && compare(price, inf(), Py_LT))) {
      return handle_exception(self, "委托失败: 价格输入格式错误 " + text_of(price));
    }
  }
  // A zero amount has no sign to give a side. It ends in a warning and not in an exception,
  // whatever ignore_order_exception says.
  if (equals(amount, kZero())) {
    return call_method(user_log(), ORBISK_NAME("warn"),
                       py::str("Symbol " + text_of(symbol) + " 委托失败: 委托数量不能为0"));
  }
  // Removed here because the remaining order_params are merged into the request, and this switch
  // is not meant for the gateway.
  py::object dry_run = order_params.attr("pop")("dry_run", false);

  py::dict request;
  if (priced) {
    request["limit_price"] = steal(PyNumber_Float(price.ptr()));
  }
  // The sign becomes the direction and the volume is the absolute value as an integer: -3 gives
  // direction 2 with volume 3, and 3 gives direction 1 with volume 3.
  request["direction"] = py::int_(compare(amount, kZero(), Py_LT) ? 2 : 1);
  request["order_price_type"] = py::int_(priced ? 1 : 4);
  request["volume_total_original"] = steal(PyNumber_Long(steal(PyNumber_Absolute(amount.ptr())).ptr()));
  py::object info = call(get_security_info(), call_method(symbol, kUpper));
  // The symbol_hq entry of the security info is preferred as the instrument id. When it is absent
  // or false, the symbol is sent as the caller wrote it, not in the upper case used for the
  // lookup.
  py::object hq = get_optional(info, ORBISK_NAME("symbol_hq"));
  request["instrument_id"] = hq && truthy(hq) ? hq : symbol;
  request["comb_offset_flag"] = py::str("0");
  request["comb_hedge_flag"] = py::str("0");
  // Merged last so that the caller's entries win over the defaults above. The wrappers depend on
  // it: sell_close with amount 5 first gets direction 1 and flag "0", then its own 2 and "1"
  // replace them.
  if (PyDict_Update(request.ptr(), order_params.ptr()) != 0) throw py::error_already_set();
  // A dry run returns the finished request without calling the gateway; the order policy and the
  // security lookup have already run by then.
  if (truthy(dry_run)) return request;

  const std::string failed = "Symbol " + text_of(symbol) + " 委托失败: ";
  return guard(
      [&] {
        py::object rpc = get(self, kTraderRpc);
        py::object record = judge(rpc, call_method(rpc, kCallRpc, py::str("insert_order"), request));
        // If _handle_exception swallows the refusal, its None is the result of order. If it
        // raises, the exception is caught by the handler below, which logs order_fail and passes
        // it to _handle_exception once more.
        if (!truthy(item(record, kSuccess))) return handle_exception(self, failed + refusal(item(record, kMsg)));
        py::object order_no = call_method(item(item(record, kResult), ORBISK_NAME("order")), kGet, kOrderNo);
        call_method(user_log(), ORBISK_NAME("info"),
                    py::str("Symbol {} 已委托, 委托时间 {}, 委托编号 {}").format(symbol, now_text(), order_no));
        // No params are passed to extras, so that order_id comes straight after the status and
        // before the request's entries.
        py::dict extra = extras("success", py::handle());
        extra["order_id"] = order_no;
        if (PyDict_Update(extra.ptr(), request.ptr()) != 0) throw py::error_already_set();
        log_event(system_log(), ORBISK_NAME("info"), "order_success", extra);
        return order_no;
      },
      [&](const py::error_already_set& e) {
        py::dict extra = extras("fail", py::handle());
        // The full trace goes to the system log only; the OrderException built below carries just
        // the symbol and the error's own text.
        extra["reason"] = format_exc.call();
        if (PyDict_Update(extra.ptr(), request.ptr()) != 0) throw py::error_already_set();
        log_event(system_log(), ORBISK_NAME("error"), "order_fail", extra);
        return handle_exception(self, failed + text_of(e.value()));
      });
}

// The four wrappers: a side and an open/close flag, then `order`.
py::object wrap_order(py::handle self, const Signature& sig, FastArgs a, int direction, bool close) {
  // Cleared first because the two opening signatures bind only three arguments, which leaves
  // arg[3] null.
  py::handle arg[4] = {};
  py::dict order_params;
  sig.bind(a, arg, order_params);
  py::dict params;
  params["direction"] = py::int_(direction);
  // Testing close first keeps the null arg[3] of an opening order from being read. Opening gives
  // "0", closing "1", and closing with close_today "3".
  params["comb_offset_flag"] = py::str(!close ? "0" : truthy(arg[3]) ? "3" : "1");
  // Explicit keyword arguments of the caller override the wrapper's direction and flag.
  if (PyDict_Update(params.ptr(), order_params.ptr()) != 0) throw py::error_already_set();
  py::tuple args = py::make_tuple(arg[0], arg[1], arg[2]);
  // The direction set here replaces the one order derives from the sign, so the amount may have
  // either sign: sell_open with 5 or -5 sends direction 2 and volume 5. Calling through the
  // attribute lets an overridden order take effect.
  return call_with(get(self, ORBISK_NAME("order")), args, params);
}

// Each wrapper needs a function of its own because the class builder takes the function as a
// template argument. Direction 1 buys and 2 sells.
py::object broker_buy_open(py::handle self, FastArgs a) { return wrap_order(self, kBuyOpen, a, 1, false); }
py::object broker_sell_close(py::handle self, FastArgs a) { return wrap_order(self, kSellClose, a, 2, true); }
py::object broker_sell_open(py::handle self, FastArgs a) { return wrap_order(self, kSellOpen, a, 2, false); }
py::object broker_buy_close(py::handle self, FastArgs a) { return wrap_order(self, kBuyClose, a, 1, true); }

// ---------------------------------------------------------------------------
// Queries.

py::object broker_portfolio(py::handle self) {
  static const Query q{"query_asset", "portfolio", "账号资金查询失败"};
  py::dict params;
  return q.single(self, params, [&](py::object r) {
    // Logged before the fields are read, so a reply that lacks a required field leaves a success
    // tag followed by a fail tag.
    q.log_success(params);
    py::object record = new_record();
    put(record, ORBISK_NAME("available_cash"), item(r, ORBISK_NAME("available")));
    put(record, ORBISK_NAME("margin"), item(r, ORBISK_NAME("curr_margin")));
    put(record, ORBISK_NAME("market_value"), item(r, ORBISK_NAME("market_value")));
    // Available cash plus margin in use: 70000 available and 30000 margin give 100000.
    put(record, ORBISK_NAME("total_value"),
        steal(PyNumber_Add(item(r, ORBISK_NAME("available")).ptr(), item(r, ORBISK_NAME("curr_margin")).ptr())));
    put(record, ORBISK_NAME("transaction_cost"), item(r, ORBISK_NAME("commission")));
    put(record, ORBISK_NAME("frozen_cash"), item(r, ORBISK_NAME("frozen_cash")));
    put(record, ORBISK_NAME("pnl"), item(r, ORBISK_NAME("position_profit")));
    // The only field that may be missing from the reply; it is then None.
    put(record, ORBISK_NAME("realized_pnl"), get_or(r, ORBISK_NAME("close_profit"), py::none()));
    return record;
  });
}

// The six side sums: record key for long, for short, and the row field summed.
struct SideSum {
  Name long_key, short_key, field;
};
// The array index is also the second index of ContractSums::sides, so a new entry needs that array
// and both loops over 6 enlarged. Entry 0 also serves to tell whether a side has been seen.
constexpr SideSum kSideSums[] = {
    {Name("long_amount"), Name("short_amount"), Name("position")},
    {Name("long_today_amount"), Name("short_today_amount"), Name("today_position")},
    {Name("long_margin"), Name("short_margin"), Name("use_margin")},
    {Name("long_frozen_margin"), Name("short_frozen_margin"), Name("frozen_margin")},
    {Name("long_avg_price"), Name("short_avg_price"), Name("average_position_cost")},
    {Name("long_pnl"), Name("short_pnl"), Name("position_profit")},
};
constexpr int kLong = 0, kShort = 1;

// One contract's sums while the stream is read; its record is written once the
// stream has ended, with its keys in the order of their first setting.
struct ContractSums {
  // In the arrays below a null object means that nothing has been added yet.
  py::object symbol;
  py::object totals[3];  // amount, open_amount, close_amount
  py::object sides[2][6];
  int sides_seen = 0;
  // Only the first sides_seen entries count; they hold the sides in the order in which their first
  // rows arrived.
  int side_order[2] = {kLong, kShort};
};

// sum + value, the sum starting from integer 0 as a missing key does.
void accumulate(py::object& sum, py::handle value) {
  // With no sum yet, a value of 3 gives 0 + 3 = 3, and a following 2 gives 5. The addition is
  // Python's, so the result takes the type of the values.
  sum = steal(PyNumber_Add(sum ? sum.ptr() : kZero().ptr(), value.ptr()));
}

py::object broker_positions(py::handle self) {
  static const Query q{"query_position", "positions", "账号持仓查询失败"};
  static const Kept long_code([] { return py::int_(2); });
  py::dict params;
  std::vector<ContractSums> contracts;
  py::dict by_symbol;  // symbol -> index in contracts
  // Saves the upper-casing for ids already met. "rb2405" and "RB2405" get separate entries here
  // but the same index, since both lead to one symbol.
  py::dict by_id;      // instrument id as sent (a text) -> index
  return q.streamed(
      self, params,
      [&](py::object row) {
        py::object id = item(row, kInstrumentId);
        // Only plain str ids use this shortcut; other types take the by_symbol path on each row.
        // The lookup returns null both for a missing key and for an error, hence the
        // PyErr_Occurred check after it.
        PyObject* known = PyUnicode_CheckExact(id.ptr()) ? PyDict_GetItemWithError(by_id.ptr(), id.ptr()) : nullptr;
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        Py_ssize_t index;
        if (known) {
          index = PyLong_AsSsize_t(known);
        } else {
          py::object symbol = call_method(id, kUpper);
          PyObject* found = PyDict_GetItemWithError(by_symbol.ptr(), symbol.ptr());
          if (!found && PyErr_Occurred()) throw py::error_already_set();
          if (found) {
            index = PyLong_AsSsize_t(found);
          } else {
            // Taken before the append, so it is the position of the new element. The dicts hold
            // indexes and not pointers because the vector may move its elements as it grows.
            index = static_cast<Py_ssize_t>(contracts.size());
            contracts.emplace_back();
            contracts.back().symbol = symbol;
            by_symbol[symbol] = py::int_(index);
          }
          if (PyUnicode_CheckExact(id.ptr())) by_id[id] = py::int_(index);
        }
        // The reference is taken only after a possible append, which could have invalidated an
        // earlier one.
        ContractSums& c = contracts[static_cast<std::size_t>(index)];
        accumulate(c.totals[0], item(row, ORBISK_NAME("position")));
        accumulate(c.totals[1], item(row, ORBISK_NAME("open_volume")));
        accumulate(c.totals[2], item(row, ORBISK_NAME("close_volume")));
        // Code 2 is long; any other value is counted as short.
        int side = equals(item(row, ORBISK_NAME("posi_direction")), long_code()) ? kLong : kShort;
        // Must precede the sums, which fill slot 0 and so mark the side as seen. If a short row
        // comes first and a long one later, side_order ends as {kShort, kLong} with sides_seen 2.
        if (!c.sides[side][0]) c.side_order[c.sides_seen++] = side;
        for (int i = 0; i < 6; ++i) accumulate(c.sides[side][i], item(row, kSideSums[i].field));
      },
      [&] {
        py::dict result;
        for (ContractSums& c : contracts) {
          py::object record = new_record();
          put(record, ORBISK_NAME("symbol"), c.symbol);
          put(record, ORBISK_NAME("amount"), c.totals[0]);
          put(record, ORBISK_NAME("open_amount"), c.totals[1]);
          put(record, ORBISK_NAME("close_amount"), c.totals[2]);
          // A side without rows writes none of its keys, so readers of a record cannot count on
          // both the long and the short set being present.
          for (int k = 0; k < c.sides_seen; ++k) {
            int side = c.side_order[k];
            for (int i = 0; i < 6; ++i) {
              put(record, side == kLong ? kSideSums[i].long_key : kSideSums[i].short_key, c.sides[side][i]);
            }
          }
          result[c.symbol] = record;
        }
        return result;
      });
}

py::object broker_get_tradelogs(py::handle self, FastArgs a) {
  kGetTradelogs.bind(a, nullptr);
  static const Query q{"query_trade", "tradelogs", "账号成交查询失败"};
  py::dict params;
  py::list result;
  // Looked up once, before the guard, so an error here is raised as it is and not turned into a
  // TradeException. Reading SIDE through self lets a subclass substitute its own.
  py::object revert = get(get(self, kSide), kRevert);
  return q.streamed(self, params, [&](py::object row) {
    py::object record = new_record();
    put(record, ORBISK_NAME("symbol"), call_method(item(row, kInstrumentId), kUpper));
    put(record, ORBISK_NAME("secondary_order_id"), item(row, kOrderNo));
    put(record, ORBISK_NAME("amount"), item(row, ORBISK_NAME("volume")));
    put(record, ORBISK_NAME("offset_flag"), item(row, ORBISK_NAME("offset_flag")));
    put(record, ORBISK_NAME("side"), call(revert, item(row, ORBISK_NAME("direction"))));
    put(record, ORBISK_NAME("trade_price"), item(row, ORBISK_NAME("price")));
    put(record, ORBISK_NAME("datetime"), row_timestamp(row, ORBISK_NAME("trade_date"), ORBISK_NAME("trade_time")));
    put(record, ORBISK_NAME("commission"), item(row, ORBISK_NAME("commission")));
    result.append(record);
  }, [&] { return result; });
}

py::object broker_get_orders(py::handle self, FastArgs a) {
  py::handle order_id;
  kGetOrders.bind(a, &order_id);
  // None, 0 and an empty text all mean no filter.
  bool filtered = truthy(order_id);
  static const Query q{"query_order", "orders", "账号委托查询失败"};
  py::dict params;
  py::list result;
  py::object revert = get(get(self, kSide), kRevert);
  return q.streamed(self, params, [&](py::object row) {
    // The filter works on the rows received; the request carries no order number, so the whole
    // stream is still read. Values are compared without conversion: the number 12 does not match
    // the text "12".
    if (filtered && compare(item(row, kOrderNo), order_id, Py_NE)) return;
    py::object record = new_record();
    put(record, ORBISK_NAME("symbol"), call_method(item(row, kInstrumentId), kUpper));
    put(record, ORBISK_NAME("secondary_order_id"), item(row, kOrderNo));
    put(record, ORBISK_NAME("amount"), item(row, ORBISK_NAME("volume_total_original")));
    put(record, ORBISK_NAME("side"), call(revert, item(row, ORBISK_NAME("direction"))));
    put(record, ORBISK_NAME("price"), item(row, ORBISK_NAME("limit_price")));
    put(record, ORBISK_NAME("price_type"), get_or(row, ORBISK_NAME("order_price_type"), py::none()));
    put(record, ORBISK_NAME("datetime"), row_timestamp(row, ORBISK_NAME("insert_date"), ORBISK_NAME("insert_time")));
    put(record, ORBISK_NAME("status"), item(row, ORBISK_NAME("order_status")));
    put(record, ORBISK_NAME("trade_amount"), item(row, ORBISK_NAME("volume_traded")));
    put(record, ORBISK_NAME("message"), get_or(row, ORBISK_NAME("message"), py::none()));
    result.append(record);
  }, [&] { return result; });
}

py::object broker_secondary_orders(py::handle self, FastArgs a) {
  kSecondaryOrders.bind(a, nullptr);
  // Without an order id get_orders applies no filter.
  return call_method(self, ORBISK_NAME("get_orders"));
}

py::object broker_get_transfers(py::handle self, FastArgs a) {
  py::handle arg[2];
  kGetTransfers.bind(a, arg);
  py::dict params;
  // The range is sent only when both dates are given; with just one of them the query goes out
  // without dates.
  if (truthy(arg[0]) && truthy(arg[1])) {
    py::object timestamp = get(pandas(), ORBISK_NAME("Timestamp"));
    // Accepts what pandas can parse and sends eight digits: "2024-01-05" becomes "20240105". This
    // runs before the guard, so an unreadable date raises the pandas error itself.
    params["start_date"] = call_method(call(timestamp, arg[0]), ORBISK_NAME("strftime"), ORBISK_NAME("%Y%m%d"));
    params["end_date"] = call_method(call(timestamp, arg[1]), ORBISK_NAME("strftime"), ORBISK_NAME("%Y%m%d"));
  }
  static const Query q{"query_transfer_serial", "transfers", "银证转账查询失败"};
  py::list result;
  return q.streamed(self, params, [&](py::object row) {
    py::object record = new_record();
    put(record, ORBISK_NAME("transfer_id"), item(row, ORBISK_NAME("future_serial")));
    put(record, ORBISK_NAME("transfer_type"), item(row, ORBISK_NAME("trade_direction")));
    put(record, ORBISK_NAME("transfer_status"), item(row, ORBISK_NAME("results")));
    put(record, ORBISK_NAME("cash"), item(row, ORBISK_NAME("trade_amount")));
    put(record, ORBISK_NAME("bank_name"), item(row, ORBISK_NAME("bank_name")));
    put(record, ORBISK_NAME("currency"), item(row, ORBISK_NAME("currency_id")));
    put(record, ORBISK_NAME("total_cash"), get_or(row, ORBISK_NAME("trade_amount"), py::none()));
    put(record, ORBISK_NAME("datetime"), row_timestamp(row, ORBISK_NAME("trade_date"), ORBISK_NAME("trade_time")));
    result.append(record);
  }, [&] { return result; });
}

py::object broker_cancel_order(py::handle self, FastArgs a) {
  py::handle order_id;
  kCancelOrder.bind(a, &order_id);
  py::dict params;
  params[kOrderNo] = order_id;
  static const Query q{"cancel_order", "cancel", "撤单失败"};
  return q.single(self, params, [&](py::object r) {
    py::object order_no = call_method(item(r, ORBISK_NAME("order")), kGet, kOrderNo);
    // If the reply names no order number, the caller's id is used, so the log line and the
    // returned record still identify the order.
    if (!truthy(order_no)) order_no = py::reinterpret_borrow<py::object>(order_id);
    call_method(user_log(), ORBISK_NAME("info"),
                py::str("Order {} 撤单成功, 撤单时间 {}").format(order_no, now_text()));
    q.log_success(params);
    py::object record = new_record();
    put(record, ORBISK_NAME("order_id"), order_no);
    return record;
  });
}

py::object make_side_enum(py::handle side_mixin) {
  py::list members;
  // BUY and SALE have the same values, 1 and 2, as the direction codes that order sends.
  for (auto [name, value] : {std::pair{"BUY", 1}, std::pair{"SALE", 2}, std::pair{"PURCHASE", 4},
                             std::pair{"REDEEM", 5}}) {
    members.append(py::make_tuple(name, value));
  }
  // Uses Enum's functional form. The module and qualname let pickle find the type by name, and the
  // mixin supplies what plain Enum lacks, such as the revert that the queries call.
  return call(enum_type(), py::str("SIDE"), members, "module"_kw = kModule, "qualname"_kw = "SIDE",
              "type"_kw = side_mixin);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(futures_broker, m) {
  using namespace orbisk;
  m.doc() = "The trading API of one futures account, over the futures gateway.";
  // Built once at import, so the module attribute and the class attribute are the same type and
  // their members compare equal.
  py::object side = make_side_enum(side_mixin());
  m.attr("SIDE") = side;

  ClassBuilder cls(m, "FuturesBroker", "The trading API of one futures account at its broker.",
                   py::make_tuple(trade_api()));
  cls.attr("SIDE", side)
      .method<broker_init>(kInit)
      .method<broker_handle_exception>(kHandleException, "Swallows an order failure when so configured.")
      .method<broker_connect_rpc>(kConnectRpc, "Makes a new, logged-in gateway client.")
      .method<broker_order>(kOrder, "Places one order; the amount's sign gives the side.")
      .method<broker_buy_open>(kBuyOpen, "Buys to open.")
      .method<broker_sell_close>(kSellClose, "Sells to close (today's lots with close_today).")
      .method<broker_sell_open>(kSellOpen, "Sells to open.")
      .method<broker_buy_close>(kBuyClose, "Buys to close (today's lots with close_today).")
      .property<broker_portfolio>("portfolio", "The account's funds.")
      .property<broker_positions>("positions", "The account's positions by contract.")
      .method<broker_get_tradelogs>(kGetTradelogs, "The account's fills.")
      .method<broker_secondary_orders>(kSecondaryOrders, "All of the account's orders.")
      .method<broker_get_transfers>(kGetTransfers, "Transfers between bank and futures account.")
      .method<broker_get_orders>(kGetOrders, "The account's orders, or those of one order number.")
      .method<broker_cancel_order>(kCancelOrder, "Cancels one order.")
      .finish();
  // Limits a star import to the class; SIDE remains reachable as a module attribute.
  py::list names;
  names.append("FuturesBroker");
  m.attr("__all__") = names;
}
