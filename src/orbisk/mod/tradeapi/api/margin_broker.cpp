// The trading API of one securities margin account, over the local broker terminal.
#include <string>

#include "pybridge/args.h"
#include "pybridge/classes.h"
#include "pybridge/libs.h"
#include "pybridge/members.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// Names the module binds; read at each use so that a caller may replace them.
const Export trade_api("TradeAPI", "orbisk.mod.tradeapi.api.trade_app:TradeAPI");
const Export name_dict("NameDict", "orbisk.mod.tradeapi.api.trade_app:NameDict");
const Export system_log("system_log", "orbisk.mod.tradeapi.api.trade_app:system_log");
const Export trade_exception("TradeException", "orbisk.mod.tradeapi.api.trade_app:TradeException");
const Export rate_limit("rate_limit", "orbisk.mod.tradeapi.api.trade_app:rate_limit");
const Imported format_exc("traceback", "format_exc");
const Imported round_builtin("builtins", "round");

const Signature kInit("__init__", {"account_id"});
const Signature kGetTradelogs("get_tradelogs", {});
const Signature kSecondaryOrders("secondary_orders", {});
const Signature kGetStocks("get_stocks", {});

// Keys that more than one function here uses, or that are passed as plain text pieces; keys used
// in a single place are written where they are read.
constexpr Name kResult("result"), kArray("Array"), kRevert("revert"), kSecurityId("SecurityID"),
    kStatus("status"), kParams("params"), kFunId("FunID"), kReqType("ReqType"), kMethod("method"),
    kSymbol("Symbol"), kEmpty(""), kBlank(" "), kPoint(".");

// One shared 0 that margin_portfolio gives get_or for the amounts a reply may leave out.
const Kept kZero([] { return py::int_(0); });

// Tells the caller that this query may run at most once in 3 seconds; keep the number in step with
// the `period` given to the limiter in the module body.
constexpr const char* kRateMessage = "该查询函数使用最小间隔为3秒，请稍后重试。";


// The text an f-string would give for the value: formatting with an empty spec, so None becomes
// "None" and a string stays as it is.
py::object text_format(py::handle value) { return steal(PyObject_Format(value.ptr(), kEmpty.ptr())); }

// One query of the margin account: its codes, tags and texts.
struct Query {
  int req_type;
  int fun_id;
  // "_success" or "_fail" is appended, as in "portfolio_success".
  const char* stem;          // log tag stem
  // Ends in an open bracket; exchange adds the reply's id and closes it.
  const char* reply_prefix;  // of a refused reply's message
  // Has no bracket, since ": " and a traceback follow it.
  const char* prefix;        // of the final failure text
};

// Builds its own dicts instead of reusing the request, whose params carry the token.
py::dict logged_extra(const Query& q, const char* status) {
  py::dict extra, params;
  extra[kStatus] = py::str(status);
  extra[kReqType] = py::int_(q.req_type);
  extra[kMethod] = py::str("stockzub");
  params[kFunId] = py::int_(q.fun_id);  // the account token stays out of the log
  extra[kParams] = params;
  return extra;
}

void log_query(const Name& level, const Query& q, const char* end, const char* status) {
  log_event(system_log(), level, std::string(q.stem) + end, logged_extra(q, status));
}

// The query exchange: one request, the reply judged, `rows(result)` on success.
template <typename Rows>
py::object exchange(py::handle self, const Query& q, Rows&& rows) {
  // The request is built outside the guarded call below, so an error from _get_account_token
  // reaches the caller as it is, with no "_fail" record and no TradeException around it.
  py::dict params, request;
  params[kFunId] = py::int_(q.fun_id);
  params[ORBISK_NAME("fund_token")] = call_method(self, ORBISK_NAME("_get_account_token"));
  request[kReqType] = py::int_(q.req_type);
  request[kMethod] = py::str("stockzub");
  request[kParams] = params;
  // All that follows is guarded, `rows` included: a transport error, a refused reply and a row
  // that cannot be converted all end in the second function, which turns them into one
  // TradeException.
  return answer_failure([&] {
    py::object reply = call_method(get(self, ORBISK_NAME("_trader_rpc")), ORBISK_NAME("call_rpc_json"), request);
    py::object result = get_or(reply, kResult, py::none());
    // Refused means any falsy result: a missing one, None, or an empty container. A non-empty
    // result without "Array" still passes.
    if (!truthy(result)) {
      py::object id = get_or(reply, ORBISK_NAME("id"), py::none());
      py::object message = get_or(get_or(reply, ORBISK_NAME("error"), py::dict()), ORBISK_NAME("message"), py::none());
      py::str text(std::string(q.reply_prefix));
      // With id 7 and no message the text grows to "账号资金查询失败(7): 参数输入有误"; a missing id shows as
      // "None".
      py::object full = steal(PyUnicode_Concat(text.ptr(), text_format(id).ptr()));
      full = steal(PyUnicode_Concat(full.ptr(), py::str("): ").ptr()));
      // The chosen temporary lives to the end of the full expression, so its raw pointer is still
      // valid inside the concatenation. Storing that pointer in a variable first would leave it
      // dangling.
      full = steal(PyUnicode_Concat(full.ptr(), truthy(message) ? text_format(message).ptr()
                                                                    : py::str("参数输入有误").ptr()));
      // This error is caught by the handler below as well, so the caller sees its text inside the
      // traceback of the final message.
      PyErr_SetObject(trade_exception().ptr(), full.ptr());
      throw py::error_already_set();
    }
    // Success here means the reply was accepted; the rows are converted only afterwards.
    log_query(ORBISK_NAME("info"), q, "_success", "success");
    return py::object(rows(result));
  }, [&]() -> py::object {
    // format_exc describes the exception being handled, so it must be called from within this
    // handler. The return type is spelled out because the body has no return statement to deduce
    // it from.
    log_query(ORBISK_NAME("error"), q, "_fail", "fail");
    raise(trade_exception(), std::string(q.prefix) + ": " + text_of(format_exc.call()));
  });
}

// The rows of a reply's result: its "Array", none when it has no such key.
py::object rows_of(py::handle result) {
  // The default is passed even when the key exists; an empty tuple cannot change, so a single one
  // serves every reply.
  static const Kept none_yet([] { return py::tuple(); });
  return py::iter(get_or(result, kArray, none_yet()));
}

// The security symbol rule: the code, and ".<suffix>" when the market is known.
py::object symbol_of(py::handle self, py::handle revert, py::handle row) {
  py::object code = item(row, kSecurityId);
  // With code 600000 and suffix SH the result is "600000.SH"; with a falsy suffix it is the bare
  // "600000".
  py::object suffix = call(revert, code);
  py::object text = text_format(code);
  if (!truthy(suffix)) return text;
  return steal(PyUnicode_Concat(steal(PyUnicode_Concat(text.ptr(), kPoint.ptr())).ptr(),
                                  py::str(suffix).ptr()));
}

// Looked up through the object, so a subclass with its own MARKET is respected. Callers fetch it
// once per reply, before their loop.
py::object market_revert(py::handle self) { return get(get(self, ORBISK_NAME("MARKET")), kRevert); }

py::object new_record() { return call(name_dict()); }

py::object row_timestamp(py::handle row, const Name& date_key, const Name& time_key) {
  py::object date = get_or(row, date_key, kEmpty);
  py::object time = item(row, time_key);
  py::object date_text = text_format(date);
  // A date and a time are joined by a blank. When the date is missing its empty text also stands
  // in for the blank, so the time is left alone with nothing before it.
  py::object text = steal(PyUnicode_Concat(date_text.ptr(), truthy(date) ? kBlank.ptr() : date_text.ptr()));
  text = steal(PyUnicode_Concat(text.ptr(), text_format(time).ptr()));
  return call(get(pandas(), ORBISK_NAME("Timestamp")), text);
}

// Python's own round, so the value's type decides how it rounds: 0.123456 gives 0.1235.
py::object round4(py::handle value) {
  return call(round_builtin(), value, 4);
}

// ---------------------------------------------------------------------------

py::object margin_init(py::handle self, FastArgs a) {
  py::handle account_id;
  kInit.bind(a, &account_id);
  // The base initialiser goes first, so the trade type set next holds whatever the base may have
  // stored there.
  call(get(trade_api(), ORBISK_NAME("__init__")), self, account_id);
  set(self, ORBISK_NAME("_trade_type"), py::str("2"));
  return py::none();
}

py::object margin_portfolio(py::handle self) {
  static const Query q{1205, 501001, "portfolio", "账号资金查询失败(", "账号资金查询失败"};
  return exchange(self, q, [](py::object result) {
    // Only the first row is read. An empty "Array" raises IndexError here, which exchange reports
    // as a failed query.
    py::object row = steal(PySequence_GetItem(item(result, kArray).ptr(), 0));
    py::handle zero = kZero();
    py::object record = new_record();
    // The available cash and the total value have no fallback, while the other amounts read as 0
    // when the reply lacks them.
    put(record, ORBISK_NAME("available_cash"), item(row, ORBISK_NAME("EnableBalance")));
    put(record, ORBISK_NAME("market_value"), get_or(row, ORBISK_NAME("MarketValue"), zero));
    put(record, ORBISK_NAME("total_value"), item(row, ORBISK_NAME("FundAsset")));
    put(record, ORBISK_NAME("frozen_cash"), get_or(row, ORBISK_NAME("FrozenBalance"), zero));
    put(record, ORBISK_NAME("finance_debt"), get_or(row, ORBISK_NAME("FinCompactalance"), zero));
    put(record, ORBISK_NAME("stock_debt"), get_or(row, ORBISK_NAME("SloCompactBalance"), zero));
    put(record, ORBISK_NAME("total_debt"), get_or(row, ORBISK_NAME("TotalDebit"), zero));
    put(record, ORBISK_NAME("net_assets"), get_or(row, ORBISK_NAME("WT_ZJ_JZC"), zero));
    put(record, ORBISK_NAME("finance_available"), get_or(row, ORBISK_NAME("FinEnableQuota"), zero));
    put(record, ORBISK_NAME("available_margin"), get_or(row, ORBISK_NAME("AvailableMargin"), zero));
    return record;
  });
}

py::object margin_positions(py::handle self) {
  static const Query q{1206, 501002, "positions", "账号持仓查询失败(", "账号持仓查询失败"};
  return exchange(self, q, [self](py::object result) {
    py::dict positions;
    py::object rows = rows_of(result);
    py::object revert = market_revert(self);
    for (py::handle row : rows) {
      py::object symbol = symbol_of(self, revert, row);
      py::object record = new_record();
      put(record, ORBISK_NAME("symbol"), symbol);
      put(record, ORBISK_NAME("name"), item(row, kSymbol));
      py::object amount = item(row, ORBISK_NAME("ActualAmt"));
      put(record, ORBISK_NAME("amount"), amount);
      put(record, ORBISK_NAME("frozen_amount"), item(row, ORBISK_NAME("FrozenAmt")));
      put(record, ORBISK_NAME("available_amount"), item(row, ORBISK_NAME("AvailableAmt")));
      put(record, ORBISK_NAME("market_value"), item(row, ORBISK_NAME("OutMainCntryUIndex")));
      py::object avg = item(row, ORBISK_NAME("AvgPx"));
      put(record, ORBISK_NAME("cost_basis"), avg);
      py::object last = item(row, ORBISK_NAME("LastPx"));
      put(record, ORBISK_NAME("last_price"), last);
      py::object net = get_or(row, ORBISK_NAME("NetMoney"), py::none());
      // Filled at most once per row and shared by the profit and the rate. It stays empty when
      // NetMoney is usable and AvgPx is falsy, so no subtraction is tried then.
      py::object diff;  // LastPx - AvgPx, computed only where it is used
      auto difference = [&]() -> py::handle {
        if (!diff) diff = steal(PyNumber_Subtract(last.ptr(), avg.ptr()));
        return diff;
      };
      // A NetMoney that is missing, None or zero falls back to the price difference times the
      // amount: last 11, average 10 and 300 held give 1 * 300 = 300.
      py::object pnl = truthy(net) ? net : steal(PyNumber_Multiply(difference().ptr(), amount.ptr()));
      put(record, ORBISK_NAME("pnl"), round4(pnl));
      // A fraction, not a percentage: (11 - 10) / 10 gives 0.1. An average price of zero gives
      // None instead of a division by zero.
      put(record, ORBISK_NAME("profit_rate"),
          truthy(avg) ? round4(steal(PyNumber_TrueDivide(difference().ptr(), avg.ptr()))) : py::none());
      // Rows that yield the same symbol replace one another; the last one stays.
      positions[symbol] = record;
    }
    return positions;
  });
}

// A list of records, one per row, in reply order.
template <typename Record>
py::object each_row(py::handle self, const Query& q, Record&& fill) {
  // Capturing by reference is sound because exchange calls this function before it returns and
  // does not keep it.
  return exchange(self, q, [&](py::object result) {
    py::list records;
    py::object rows = rows_of(result);
    py::object revert = market_revert(self);
    // Turns the reply's side code into the system's side; fetched even for queries whose `fill`
    // ignores it.
    py::object side = get(get(self, ORBISK_NAME("SIDE")), kRevert);
    for (py::handle row : rows) {
      py::object record = new_record();
      put(record, ORBISK_NAME("symbol"), symbol_of(self, revert, row));
      put(record, ORBISK_NAME("name"), item(row, kSymbol));
      // Runs after the symbol and name are set, so `fill` adds only the fields particular to its
      // query.
      fill(record, row, side);
      records.append(record);
    }
    return records;
  });
}

py::object margin_get_tradelogs(py::handle self, FastArgs a) {
  kGetTradelogs.bind(a, nullptr);
  static const Query q{1208, 501004, "tradelogs", "账号成交查询失败(", "账号成交查询失败"};
  return each_row(self, q, [](py::handle record, py::handle row, py::handle side) {
    put(record, ORBISK_NAME("secondary_order_id"), item(row, ORBISK_NAME("OrderID")));
    put(record, ORBISK_NAME("amount"), item(row, ORBISK_NAME("TradeVolume")));
    put(record, ORBISK_NAME("side"), call(side, item(row, ORBISK_NAME("Side"))));
    put(record, ORBISK_NAME("trade_price"), item(row, ORBISK_NAME("AvgPx")));
    put(record, ORBISK_NAME("datetime"), row_timestamp(row, ORBISK_NAME("SettleDate"), ORBISK_NAME("TransactTime")));
  });
}

py::object margin_secondary_orders(py::handle self, FastArgs a) {
  // The 3-second limit is not applied here but by the wrapper the module body puts around this
  // method.
  kSecondaryOrders.bind(a, nullptr);
  static const Query q{1204, 500013, "orders", "账号委托查询失败(", "账号委托查询失败"};
  return each_row(self, q, [](py::handle record, py::handle row, py::handle side) {
    put(record, ORBISK_NAME("secondary_order_id"), item(row, ORBISK_NAME("OrderID")));
    // The quantity ordered; what has been filled so far goes to trade_amount below.
    put(record, ORBISK_NAME("amount"), item(row, ORBISK_NAME("OrderQty")));
    put(record, ORBISK_NAME("side"), call(side, item(row, ORBISK_NAME("Side"))));
    put(record, ORBISK_NAME("price"), item(row, ORBISK_NAME("Price")));
    put(record, ORBISK_NAME("price_type"), get_or(row, ORBISK_NAME("OrderTypeMsg"), py::none()));
    put(record, ORBISK_NAME("datetime"), row_timestamp(row, ORBISK_NAME("TradeDate"), ORBISK_NAME("OrderEntryTime")));
    put(record, ORBISK_NAME("status"), get_or(row, ORBISK_NAME("OrderStatusMsg"), py::none()));
    put(record, ORBISK_NAME("trade_amount"), item(row, ORBISK_NAME("TradeVolume")));
    put(record, ORBISK_NAME("trade_price"), item(row, ORBISK_NAME("AvgPx")));
  });
}

py::object margin_get_stocks(py::handle self, FastArgs a) {
  kGetStocks.bind(a, nullptr);
  static const Query q{1435, 501005, "stocks", "标的查询失败(", "标的查询失败"};
  return each_row(self, q, [](py::handle record, py::handle row, py::handle) {
    put(record, ORBISK_NAME("market"), item(row, ORBISK_NAME("MarketName")));
  });
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(margin_broker, m) {
  using namespace orbisk;
  m.doc() = "The trading API of one securities margin account, over the local broker terminal.";
  // Market codes of the system's symbols, over the base's market class.
  ClassBuilder market(m, "MARKET", "Market codes of the system's symbols.",
                      py::make_tuple(get(trade_api(), ORBISK_NAME("MARKET"))));
  // The four patterns exclude one another, by suffix or, for .OF, by first digit: 159915.OF gives
  // 81 like a .SZ symbol, 510300.OF gives 82 like a .SH one. An .OF symbol starting with another
  // digit matches none.
  py::dict re_convert;
  re_convert["^(.+)\\.SZ$"] = 81;
  re_convert["^(.+)\\.SH$"] = 82;
  re_convert["^(1.+)\\.OF$"] = 81;
  re_convert["^(5.+)\\.OF$"] = 82;
  market.attr("re_convert", re_convert);
  // Finished before the broker class, which takes it as its MARKET attribute.
  py::object market_cls = market.finish();

  ClassBuilder cls(m, "MarginBroker", "The trading API of one securities margin account.",
                   py::make_tuple(trade_api()));
  cls.attr("MARKET", market_cls)
      .method<margin_init>(kInit)
      .property<margin_portfolio>("portfolio", "The account's funds and debts.")
      .property<margin_positions>("positions", "The account's holdings by symbol.")
      .method<margin_get_tradelogs>(kGetTradelogs, "The account's fills.")
      .method<margin_secondary_orders>(kSecondaryOrders, "The account's orders; one call in 3 seconds.")
      .method<margin_get_stocks>(kGetStocks, "The securities the account may trade on margin.");
  py::object broker = cls.finish();
  // Allows one call per 3 seconds. Only secondary_orders is wrapped; the other queries run
  // unlimited.
  py::object limit = call(rate_limit(), "calls"_kw = 1, "period"_kw = 3, "raise_message"_kw = kRateMessage);
  // The function is taken from the class's __dict__, as it was defined and without attribute
  // binding, and can be replaced only once the class is finished. The wrapper is made once at
  // import, not per account object.
  broker.attr("secondary_orders") = limit(broker.attr("__dict__")["secondary_orders"]);
  py::list names;
  names.append("MarginBroker");
  m.attr("__all__") = names;
}
