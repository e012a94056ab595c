// The order relay of a real-time run: each order goes to every bound broker
// trading API; the first one's cash and positions can be copied into the engine's
// stock account.  The relay works only through the objects it is given.
#include <vector>

#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

const Signature kGetVaryAmount("get_vary_amount", {});
const Signature kGetVaryPrice("get_vary_price", {});
const Signature kOrder("order", {"*args", "**kwargs"});
const Signature kSyncToPortfolio("sync_to_portfolio", {"portfolio_obj"});
const Signature kAsyncAccount("_async_account", {"account", "real_account"});
const Signature kCleanPositions("_clean_positions", {"positions", "real_positions"});
const Signature kAsyncPosition("_async_position", {"position", "real_position"});

constexpr Name kSymbol("symbol"), kAmount("amount"), kPrice("price"), kTradeApi("trade_api"),
    kTradeApis("trade_apis"), kSignalMode("signal_mode"), kPortfolio("portfolio"), kPositions("positions"),
    kCostBasis("cost_basis"), kFrozenAmount("frozen_amount"), kFrozenCash("frozen_cash"),
    kAvailableCash("available_cash"), kPositionsField("_positions");

// ---------------------------------------------------------------------------
// OrderPolicy: the policy that changes nothing.

void policy_init(py::object self, py::object symbol, py::object amount, py::object price) {
  set(self, kSymbol, symbol);
  set(self, kAmount, amount);
  set(self, kPrice, price);
}

py::object policy_amount(py::handle self, FastArgs a) {
  kGetVaryAmount.bind(a, nullptr);
  return get(self, kAmount);
}

py::object policy_price(py::handle self, FastArgs a) {
  kGetVaryPrice.bind(a, nullptr);
  return get(self, kPrice);
}

// ---------------------------------------------------------------------------
// The steps of a synchronisation.

// The account's two cash fields from a broker record, read and added up before
// anything is written.
struct Cash {
  py::object frozen, total;
};

Cash cash_of(py::handle real_account) {
  Cash cash;
  cash.frozen = get(real_account, kFrozenCash);
  py::object available = get(real_account, kAvailableCash);
  py::object frozen = get(real_account, kFrozenCash);
  cash.total = steal(PyNumber_Add(available.ptr(), frozen.ptr()));
  return cash;
}

void write_cash(py::handle account, const Cash& cash) {
  set(account, ORBISK_NAME("_frozen_cash"), cash.frozen);
  set(account, ORBISK_NAME("_total_cash"), cash.total);
}

void async_account(py::handle account, py::handle real_account) { write_cash(account, cash_of(real_account)); }

void clean_positions(py::handle positions, py::handle real_positions) {
  py::list missing;
  for (py::handle key : positions) {
    if (!contains(real_positions, key)) missing.append(key);
  }
  for (py::handle key : missing) {
    if (PyObject_DelItem(positions.ptr(), key.ptr()) != 0) throw py::error_already_set();
  }
}

void async_position(py::handle position, py::handle real_position) {
  set(position, ORBISK_NAME("_quantity"), get(real_position, kAmount));
  set(position, ORBISK_NAME("_avg_price"), get(real_position, kCostBasis));
  set(position, ORBISK_NAME("_non_closable"), py::int_(0));
  set(position, ORBISK_NAME("_frozen"), get(real_position, kFrozenAmount));
  set(position, ORBISK_NAME("_transaction_cost"), py::int_(0));
}

// (key, record) pairs of a broker `positions` reading, in its order.
std::vector<std::pair<py::object, py::object>> records_of(py::handle real_positions) {
  std::vector<std::pair<py::object, py::object>> pairs;
  for (py::handle entry : call_method(real_positions, ORBISK_NAME("items"))) {
    py::object pair = steal(PySequence_Tuple(entry.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
    if (n != 2) {
      raise_format(PyExc_ValueError, "%s values to unpack (expected 2, got %zd)", n < 2 ? "not enough" : "too many",
                   n);
    }
    pairs.emplace_back(borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
  }
  return pairs;
}

// A reading is checked whole before anything of the account changes: a record
// without a number in one of the fields written (the futures API's lack
// cost_basis and frozen_amount) stops the synchronisation with nothing written.
void check_records(const std::vector<std::pair<py::object, py::object>>& records) {
  for (const auto& [key, record] : records) {
    py::object symbol = get_optional(record, kSymbol);
    if (!symbol) {
      raise_format(PyExc_ValueError, "cannot synchronise the broker position %R: its record has no symbol", key.ptr());
    }
    for (const Name* field : {&kAmount, &kCostBasis, &kFrozenAmount}) {
      py::object value = get_optional(record, *field);
      if (!value) {
        raise_format(PyExc_ValueError, "cannot synchronise the broker position %S: its record has no %s",
                     symbol.ptr(), field->c_str());
      }
      if (!PyNumber_Check(value.ptr())) {
        raise_format(PyExc_ValueError, "cannot synchronise the broker position %S: its %s is no number: %R",
                     symbol.ptr(), field->c_str(), value.ptr());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// OrderRelay

void relay_init(py::object self, py::object trade_api, py::object signal_mode) {
  if (PyList_Check(trade_api.ptr())) {
    py::object first = item(trade_api, py::int_(0));
    set(self, kTradeApi, first);
    set(self, kTradeApis, trade_api);
  } else {
    set(self, kTradeApi, trade_api);
    set(self, kTradeApis, Py_None);
  }
  set(self, kSignalMode, signal_mode);
}

// api.order(*args, **kwargs) with the arguments of the relay's own call, as they came.
py::object forward_order(py::handle api, const FastArgs& a) {
  py::object order = get(api, ORBISK_NAME("order"));
  return steal(PyObject_Vectorcall(order.ptr(), a.args, a.nargs, a.kwnames));
}

// order(*args, **kwargs): everything is handed on; the table takes any call, so
// there is nothing to bind.
py::object relay_order(py::handle self, FastArgs a) {
  py::object apis = get(self, kTradeApis);
  if (apis.is_none()) return forward_order(get(self, kTradeApi), a);
  py::list results;
  for (py::handle api : apis) results.append(forward_order(api, a));
  return results;
}

// The API whose account is shown: a bound wrapper's own trade_api, else the bound object.
py::object shown_api(py::handle self) {
  py::object api = get(self, kTradeApi);
  py::object inner = get_optional(api, kTradeApi);
  return inner ? inner : api;
}

py::object relay_portfolio(py::handle self) { return get(shown_api(self), kPortfolio); }
py::object relay_positions(py::handle self) { return get(shown_api(self), kPositions); }

py::object relay_sync(py::handle self, FastArgs a) {
  py::handle portfolio_obj;
  kSyncToPortfolio.bind(a, &portfolio_obj);
  py::object account = get(portfolio_obj, ORBISK_NAME("stock_account"));
  // The three broker queries come first, in their order, and both readings are
  // checked before the account is written: a refused reading leaves the account
  // as it was.  A failing query still leaves what the steps before it write (the
  // new cash; then the positions the broker lacks deleted).
  Cash cash = cash_of(get(self, kPortfolio));
  auto query_positions = [&](auto&& written_before) {
    try {
      return get(self, kPositions);
    } catch (py::error_already_set& e) {
      {
        HandlingException handling(e);
        written_before();
      }
      throw;
    }
  };
  py::object real_positions = query_positions([&] { write_cash(account, cash); });
  check_records(records_of(real_positions));
  auto records = records_of(query_positions([&] {
    write_cash(account, cash);
    clean_positions(get(account, kPositionsField), real_positions);
  }));
  check_records(records);
  write_cash(account, cash);
  clean_positions(get(account, kPositionsField), real_positions);
  for (const auto& [key, record] : records) {
    py::object position =
        call_method(get(account, kPositionsField), ORBISK_NAME("get_or_create"), get(record, kSymbol));
    async_position(position, record);
  }
  return borrow(portfolio_obj);
}

// The steps as the module's functions, each taking two objects.
template <const Signature& Sig, void (*Run)(py::handle, py::handle)>
py::object step_function(py::handle, FastArgs a) {
  py::handle arg[2];
  Sig.bind(a, arg);
  Run(arg[0], arg[1]);
  return py::none();
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(order_relay, m) {
  using namespace orbisk;
  m.doc() = "The order relay between a real-time run and the bound broker trading APIs.";

  ClassBuilder policy(m, "OrderPolicy", "The order policy that changes nothing.");
  policy.def("__init__", &policy_init, py::arg("self"), py::arg("symbol"), py::arg("amount"), py::arg("price"))
      .method<policy_amount>(kGetVaryAmount)
      .method<policy_price>(kGetVaryPrice);
  policy.finish();

  ClassBuilder relay(m, "OrderRelay",
                     "Forwards each order to every bound broker trading API and shows the first one's account.");
  relay.def("__init__", &relay_init, py::arg("self"), py::arg("trade_api"), py::arg("signal_mode") = true)
      .method<relay_order>(kOrder)
      .property<relay_portfolio>("portfolio")
      .property<relay_positions>("positions")
      .method<relay_sync>(kSyncToPortfolio);
  relay.finish();

  def_function<step_function<kAsyncAccount, &async_account>>(m, kAsyncAccount);
  def_function<step_function<kCleanPositions, &clean_positions>>(m, kCleanPositions, "清空无效的持仓");
  def_function<step_function<kAsyncPosition, &async_position>>(m, kAsyncPosition);
}
