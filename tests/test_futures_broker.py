"""The futures account's trading API: a scripted gateway client for the reply
forms, and the real gateway client against the loopback gateway of
tests/gateway_peer.py."""
import datetime
import enum
import inspect
import logging
import math
import types

import pandas as pd
import pytest

from orbisk.mod.tradeapi.api import futures_broker as fb
from orbisk.mod.tradeapi.api.trade_app import SideMixin, TradeAPI
from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient
from orbisk.mod.tradeapi.sdk.utils import NameDict
from orbisk.utils.exception import OrderException, TradeException
from test_futgate_client import ACCOUNT, PASSWORD, gateway, messages, platform, sites  # noqa: F401

EMPTY = "参数输入有误"


def meta(code=0, text=""):
    return types.SimpleNamespace(error_code=code, error_text=text.encode("utf-8"))


def ok(data):
    return meta(), data


def refused(text="", code=7):
    return meta(code, text), None


class Scripted(GatewayClient):
    """A gateway client that answers from `script` (call name -> reply pair, or a
    list of pairs for a stream, or an exception) and keeps every call; its
    `make_return` is the real client's."""

    script = {}
    made = []

    def __init__(self, broker_id, account_id, password):
        self.args = (broker_id, account_id, password)
        self.calls = []
        Scripted.made.append(self)

    def call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures"):
        self.calls.append((method_name, dict(args), list(args), stream))
        answer = self.script[method_name]
        if isinstance(answer, BaseException):
            raise answer
        return iter(answer) if stream else answer


class Log:
    """Stands in for a logger: keeps (level, message, extra) of every call."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        def write(message, extra=None):
            self.lines.append((level, message, extra))
        return write

    def tags(self):
        return [(level, message) for level, message, _ in self.lines]


@pytest.fixture
def logs(monkeypatch):
    system, user = Log(), Log()
    monkeypatch.setattr(fb, "system_log", system)
    monkeypatch.setattr(fb, "user_log", user)
    return types.SimpleNamespace(system=system, user=user)


@pytest.fixture
def script(monkeypatch):
    monkeypatch.setattr(fb, "GatewayClient", Scripted)
    monkeypatch.setattr(Scripted, "script", {})
    monkeypatch.setattr(Scripted, "made", [])
    return Scripted.script


@pytest.fixture
def broker(script, logs):
    return fb.FuturesBroker("宏源期货", "8801234", "pw")


def last_line(error):
    return str(error).rstrip("\n").splitlines()[-1]


# ---------------------------------------------------------------------------
# The module and construction.

def test_module_surface():
    assert fb.__all__ == ["FuturesBroker"]
    assert issubclass(fb.FuturesBroker, TradeAPI)
    side = fb.FuturesBroker.SIDE
    assert side.__bases__ == (SideMixin, enum.Enum) and side is not TradeAPI.SIDE
    assert [(m.name, m.value) for m in side] == [("BUY", 1), ("SALE", 2), ("PURCHASE", 4), ("REDEEM", 5)]
    assert side.revert(2) is side.SALE
    members = [k for k in vars(fb.FuturesBroker) if not k.startswith("__") or k == "__init__"]
    assert members == ["SIDE", "__init__", "_handle_exception", "_connect_rpc", "order", "buy_open", "sell_close",
                       "sell_open", "buy_close", "portfolio", "positions", "get_tradelogs", "secondary_orders",
                       "get_transfers", "get_orders", "cancel_order"]
    assert str(inspect.signature(fb.FuturesBroker)) == (
        "(broker_id, account_id, password, encoding='utf-8', ignore_order_exception=False, order_policy=None)")
    assert str(inspect.signature(fb.FuturesBroker.order)) == "(self, /, symbol, amount, price=None, **order_params)"
    assert str(inspect.signature(fb.FuturesBroker.sell_close)) == (
        "(self, /, symbol, amount, price=None, close_today=False, **order_params)")
    assert str(inspect.signature(fb.FuturesBroker.get_transfers)) == "(self, /, start_date=None, end_date=None)"


def test_construction(script, logs, monkeypatch):
    monkeypatch.setattr(fb, "get_user_id", lambda: "u-1")
    policy = object()
    b = fb.FuturesBroker(123, 456, 789, "gbk", 1, policy)
    assert [k for k in vars(b)] == ["broker_id", "account_id", "password", "encoding", "user_id", "order_policy",
                                    "_fund_token", "ignore_order_exception", "_trader_rpc"]
    assert (b.broker_id, b.account_id, b.password, b.encoding, b.user_id) == ("123", "456", "789", "gbk", "u-1")
    assert b.order_policy is policy and b._fund_token is None and b.ignore_order_exception == 1
    assert b._trader_rpc.args == ("123", "456", "789")
    first = b._trader_rpc
    b._connect_rpc()
    assert b._trader_rpc is not first and len(Scripted.made) == 2
    d = fb.FuturesBroker(broker_id="a", account_id="b", password="c")
    assert (d.encoding, d.ignore_order_exception, d.order_policy) == ("utf-8", False, None)
    with pytest.raises(TypeError):
        fb.FuturesBroker("a", "b", "c", extra=1)
    assert logs.system.lines == []


def test_construction_failure_propagates(monkeypatch, logs):
    def refuse(*args):
        raise ValueError("登录失败: 资金账号或密码错误")
    monkeypatch.setattr(fb, "GatewayClient", refuse)
    with pytest.raises(ValueError, match="登录失败"):
        fb.FuturesBroker("宏源期货", "1", "2")
    assert logs.system.lines == []


@pytest.mark.parametrize("flag, error, swallowed", [
    (False, OrderException("x"), False),
    (True, OrderException("x"), True),
    (1, type("Derived", (OrderException,), {})("x"), True),
    ("yes", ValueError("x"), False),
])
def test_handle_exception(broker, logs, flag, error, swallowed):
    broker.ignore_order_exception = flag
    if swallowed:
        assert broker._handle_exception(error) is None
        assert logs.user.lines == [("error", "x", None)]
    else:
        with pytest.raises(type(error)) as caught:
            broker._handle_exception(error)
        assert caught.value is error


# ---------------------------------------------------------------------------
# Funds and the single-reply form.

ASSET = {"available": 500.5, "curr_margin": 200, "market_value": 300, "commission": 1.5, "frozen_cash": 0,
         "position_profit": -20, "close_profit": 35}


def test_portfolio(broker, script, logs):
    script["query_asset"] = ok(dict(ASSET))
    p = broker.portfolio
    assert type(p) is NameDict
    assert list(p.items()) == [("available_cash", 500.5), ("margin", 200), ("market_value", 300),
                               ("total_value", 700.5), ("transaction_cost", 1.5), ("frozen_cash", 0), ("pnl", -20),
                               ("realized_pnl", 35)]
    assert p.total_value == 700.5 and p.available_cash == 500.5
    assert logs.system.lines == [("info", "portfolio_success", {"status": "success"})]
    broker.portfolio
    assert [c[0] for c in broker._trader_rpc.calls] == ["query_asset"] * 2
    assert broker._trader_rpc.calls[0][1:] == ({}, [], False)


@pytest.mark.parametrize("missing, tags, last", [
    ("close_profit", ["portfolio_success"], None),
    ("commission", ["portfolio_success", "portfolio_fail"], "KeyError: 'commission'"),
])
def test_portfolio_missing_keys(broker, script, logs, missing, tags, last):
    asset = dict(ASSET)
    del asset[missing]
    script["query_asset"] = ok(asset)
    if last is None:
        assert broker.portfolio.realized_pnl is None
    else:
        with pytest.raises(TradeException) as caught:
            broker.portfolio
        assert str(caught.value).startswith("账号资金查询失败: ") and last_line(caught.value).endswith(last)
    assert [t for _, t in logs.system.tags()] == tags


@pytest.mark.parametrize("reply, last", [
    (refused(""), "TradeException: 账号资金查询失败: " + EMPTY),
    (refused("资金账号未登录"), "TradeException: 账号资金查询失败: 资金账号未登录"),
    ((meta(),), "ValueError: not enough values to unpack (expected 2, got 1)"),
    (ConnectionError("gateway gone"), "ConnectionError: gateway gone"),
])
def test_portfolio_failures(broker, script, logs, reply, last):
    script["query_asset"] = reply
    with pytest.raises(TradeException) as caught:
        broker.portfolio
    assert str(caught.value).startswith("账号资金查询失败: ")
    assert last_line(caught.value).endswith(last)
    assert logs.system.lines == [("error", "portfolio_fail", {"status": "fail"})]


def test_interrupt_passes_through(broker, script, logs):
    script["query_asset"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        broker.portfolio
    assert logs.system.lines == []


# ---------------------------------------------------------------------------
# Order entry.

@pytest.fixture
def placed(broker, script, monkeypatch):
    script["insert_order"] = ok({"order": {"order_no": "A-17"}})
    looked_up = []

    def info(symbol):
        looked_up.append(symbol)
        return types.SimpleNamespace(symbol_hq=symbol.lower() if symbol.startswith("RB") else "")
    monkeypatch.setattr(fb, "get_security_info", info)
    broker.looked_up = looked_up
    return broker


def sent(broker):
    method, args, keys, stream = broker._trader_rpc.calls[-1]
    assert (method, stream) == ("insert_order", False)
    return args, keys


def test_order_request_and_success(placed, logs):
    assert placed.order("rb2310", 2.7, 36) == "A-17"
    args, keys = sent(placed)
    assert keys == ["limit_price", "direction", "order_price_type", "volume_total_original", "instrument_id",
                    "comb_offset_flag", "comb_hedge_flag"]
    assert args == {"limit_price": 36.0, "direction": 1, "order_price_type": 1, "volume_total_original": 2,
                    "instrument_id": "rb2310", "comb_offset_flag": "0", "comb_hedge_flag": "0"}
    assert type(args["limit_price"]) is float and placed.looked_up == ["RB2310"]
    level, message, _ = logs.user.lines[0]
    assert level == "info" and message.startswith("Symbol rb2310 已委托, 委托时间 ")
    stamp = message.split("委托时间 ")[1].split(",")[0]
    assert abs(datetime.datetime.fromisoformat(stamp) - datetime.datetime.now()).total_seconds() < 60
    assert message.endswith(", 委托编号 A-17")
    assert logs.system.lines == [("info", "order_success", dict({"status": "success", "order_id": "A-17"}, **args))]
    assert list(logs.system.lines[0][2]) == ["status", "order_id"] + keys


@pytest.mark.parametrize("symbol, amount, price, params, expect", [
    ("IF2309", -3, None, {}, {"direction": 2, "order_price_type": 4, "volume_total_original": 3,
                              "instrument_id": "IF2309"}),
    ("if2309", 0.4, 0, {}, {"direction": 1, "volume_total_original": 0, "instrument_id": "if2309"}),
    ("IF2309", 1, -5, {}, {"limit_price": -5.0, "order_price_type": 1}),
    ("IF2309", -2, None, {"direction": 1}, {"direction": 1, "volume_total_original": 2}),
    ("IF2309", 1, None, {"comb_hedge_flag": "1", "note": "x"}, {"comb_hedge_flag": "1", "note": "x"}),
])
def test_order_request_fields(placed, symbol, amount, price, params, expect):
    request = placed.order(symbol, amount, price, dry_run=True, **params)
    assert {k: request[k] for k in expect} == expect
    assert ("limit_price" in request) == bool(price) and "dry_run" not in request
    assert list(request)[-1] == ("note" if "note" in params else "comb_hedge_flag")
    assert placed._trader_rpc.calls == []


@pytest.mark.parametrize("price, text", [(float("nan"), "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_bad_prices(placed, logs, price, text):
    with pytest.raises(OrderException, match="^委托失败: 价格输入格式错误 %s$" % text):
        placed.order("IF2309", 1, price)
    placed.ignore_order_exception = True
    assert placed.order("IF2309", 1, price) is None
    assert logs.user.lines == [("error", "委托失败: 价格输入格式错误 " + text, None)]
    assert placed._trader_rpc.calls == [] and logs.system.lines == [] and placed.looked_up == []


@pytest.mark.parametrize("amount", [0, 0.0, -0.0])
def test_zero_amount(placed, logs, amount):
    assert placed.order("IF2309", amount, 3000, dry_run=True) is None
    assert logs.user.lines == [("warn", "Symbol IF2309 委托失败: 委托数量不能为0", None)]
    assert placed.looked_up == [] and placed._trader_rpc.calls == [] and logs.system.lines == []


def test_order_policy(placed, logs):
    seen = []

    class Vary:
        def get_vary_amount(self):
            return 5

        def get_vary_price(self):
            return 10

    def policy(*args):
        seen.append(args)
        return Vary() if args[1] > 0 else None
    placed.order_policy = policy
    assert placed.order("IF2309", 1, 3, dry_run=True)["volume_total_original"] == 5
    assert placed.order("IF2309", -1, 3, dry_run=True)["limit_price"] == 3.0
    assert seen == [("IF2309", 1, 3), ("IF2309", -1, 3)]
    Vary.get_vary_amount = lambda self: 0
    assert placed.order("IF2309", 1, 3) is None and logs.user.lines[0][0] == "warn"


@pytest.mark.parametrize("ignore", [False, True])
@pytest.mark.parametrize("msg, shown", [("资金不足", "资金不足"), ("", EMPTY)])
def test_refused_order(placed, script, logs, ignore, msg, shown):
    script["insert_order"] = refused(msg)
    placed.ignore_order_exception = ignore
    text = "Symbol IF2309 委托失败: " + shown
    if ignore:
        assert placed.order("IF2309", 1, 3) is None
        assert logs.user.lines == [("error", text, None)] and logs.system.lines == []
        return
    with pytest.raises(OrderException) as caught:
        placed.order("IF2309", 1, 3)
    assert str(caught.value) == "Symbol IF2309 委托失败: " + text
    [(level, tag, extra)] = logs.system.lines
    assert (level, tag, extra["status"]) == ("error", "order_fail", "fail")
    assert list(extra)[:2] == ["status", "reason"] and extra["reason"].rstrip().endswith("OrderException: " + text)


@pytest.mark.parametrize("ignore", [False, True])
def test_order_transport_error(placed, script, logs, ignore):
    script["insert_order"] = ok({"no_order": {}})
    placed.ignore_order_exception = ignore
    text = "Symbol IF2309 委托失败: 'order'"
    if ignore:
        assert placed.order("IF2309", 1, 3) is None
        assert logs.user.lines == [("error", text, None)]
    else:
        with pytest.raises(OrderException, match="^%s$" % text):
            placed.order("IF2309", 1, 3)
    assert logs.system.tags() == [("error", "order_fail")]


def test_order_without_number(placed, script, logs):
    script["insert_order"] = ok({"order": {}})
    assert placed.order("IF2309", 1) is None
    assert logs.user.lines[0][1].endswith("委托编号 None") and logs.system.lines[0][2]["order_id"] is None


def test_errors_before_the_guard_propagate(placed, logs, monkeypatch):
    placed.ignore_order_exception = True
    with pytest.raises(TypeError):
        placed.order("IF2309", 1, "36")
    with pytest.raises(ValueError):
        placed.order("IF2309", float("nan"), 3)
    monkeypatch.setattr(fb, "get_security_info", lambda s: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        placed.order("IF2309", 1, 3)
    assert logs.system.lines == [] and logs.user.lines == []


@pytest.mark.parametrize("call, direction, flag", [
    (lambda b: b.buy_open("IF2309", 2, dry_run=True), 1, "0"),
    (lambda b: b.sell_open("IF2309", 2, dry_run=True), 2, "0"),
    (lambda b: b.sell_close("IF2309", 2, close_today=True, dry_run=True), 2, "3"),
    (lambda b: b.sell_close("IF2309", 2, 3, True, dry_run=True), 2, "3"),
    (lambda b: b.buy_close("IF2309", 2, dry_run=True), 1, "1"),
    (lambda b: b.buy_open("IF2309", -2, comb_offset_flag="1", dry_run=True), 1, "1"),
])
def test_wrappers(placed, call, direction, flag):
    request = call(placed)
    assert (request["direction"], request["comb_offset_flag"], request["volume_total_original"]) == (direction, flag, 2)


def test_wrapper_calls_order_of_the_instance(placed):
    seen = []
    placed.order = lambda *args, **kwargs: seen.append((args, kwargs)) or "n"
    assert placed.buy_close("IF2309", 1) == "n"
    assert seen == [(("IF2309", 1, None), {"direction": 1, "comb_offset_flag": "1"})]


# ---------------------------------------------------------------------------
# The streamed form and the queries built on it.

def pos(iid, direction, position, **kw):
    row = {"instrument_id": iid, "position": position, "open_volume": 1, "close_volume": 0,
           "posi_direction": direction, "today_position": 1, "use_margin": 100.0, "frozen_margin": 0,
           "average_position_cost": 3000.0, "position_profit": 5}
    row.update(kw)
    return row


def test_positions_fold(broker, script, logs):
    script["query_position"] = [
        ok(pos("rb2310", 2, 3)), refused("查询结果为空啦"), ok(pos("RB2310", 3, 2, average_position_cost=10.0)),
        ok(pos("IF2309", 2.0, 0)), ok(pos("IF2309", 2, 1, average_position_cost=1.0)),
        ok(pos("IC2309", "2", 4)), ok(pos("IH2309", 1, 4))]
    result = broker.positions
    assert type(result) is dict and list(result) == ["RB2310", "IF2309", "IC2309", "IH2309"]
    rb = result["RB2310"]
    assert type(rb) is NameDict and list(rb) == [
        "symbol", "amount", "open_amount", "close_amount", "long_amount", "long_today_amount", "long_margin",
        "long_frozen_margin", "long_avg_price", "long_pnl", "short_amount", "short_today_amount", "short_margin",
        "short_frozen_margin", "short_avg_price", "short_pnl"]
    assert (rb.symbol, rb.amount, rb.long_amount, rb.short_amount, rb.open_amount) == ("RB2310", 5, 3, 2, 2)
    assert (rb.long_avg_price, rb.short_avg_price) == (3000.0, 10.0)
    assert result["IF2309"].long_avg_price == 3001.0 and result["IF2309"].long_amount == 1
    assert "short_amount" not in result["IF2309"]
    assert "long_amount" not in result["IC2309"] and result["IC2309"].short_amount == 4
    assert logs.system.lines == [("info", "positions_success", {"status": "success"})]
    assert broker._trader_rpc.calls == [("query_position", {}, [], True)]


@pytest.mark.parametrize("stream, last", [
    ([ok(pos("IF2309", 2, 1)), refused("柜台忙")], "TradeException: 账号持仓查询失败: 柜台忙"),
    ([refused("")], "TradeException: 账号持仓查询失败: " + EMPTY),
    ([ok(pos("IF2309", 2, 1)), ok({"instrument_id": "IF2309"})], "KeyError: 'position'"),
    ([ok(pos("IF2309", 2, "1"))], "TypeError: unsupported operand type(s) for +: 'int' and 'str'"),
    ([ok(["not", "a", "row"])], "TypeError: list indices must be integers or slices, not str"),
])
def test_stream_failures(broker, script, logs, stream, last):
    script["query_position"] = stream
    with pytest.raises(TradeException) as caught:
        broker.positions
    assert str(caught.value).startswith("账号持仓查询失败: ") and last_line(caught.value).endswith(last)
    assert logs.system.lines == [("error", "positions_fail", {"status": "fail"})]


def test_stream_stops_at_first_refusal(broker, script, logs):
    read = []

    def stream():
        for pair in [ok(pos("IF2309", 2, 1)), refused("柜台忙"), ok(pos("IF2309", 2, 1))]:
            read.append(pair)
            yield pair
    script["query_position"] = stream()
    with pytest.raises(TradeException):
        broker.positions
    assert len(read) == 2


@pytest.mark.parametrize("stream", [[], [refused("结果为空"), refused("查询结果为空")]])
def test_empty_streams(broker, script, logs, stream):
    for name in ("query_position", "query_trade", "query_order", "query_transfer_serial"):
        script[name] = stream
    assert broker.positions == {}
    assert broker.get_tradelogs() == [] and broker.get_orders() == [] and broker.get_transfers() == []
    assert [t for _, t in logs.system.tags()] == ["positions_success", "tradelogs_success", "orders_success",
                                                  "transfers_success"]


def fill(no, date="20230817", **kw):
    row = {"instrument_id": "rb2310", "order_no": no, "volume": 1, "offset_flag": "0", "direction": 2,
           "price": 3700.0, "trade_time": "09:30:01", "commission": 1.2}
    if date is not None:
        row["trade_date"] = date
    row.update(kw)
    return row


def test_tradelogs(broker, script, logs):
    script["query_trade"] = [ok(fill("7")), ok(fill("7", date="", direction="1")), ok(fill("8", date=None))]
    logs_ = broker.get_tradelogs()
    assert [list(r) for r in logs_] == [["symbol", "secondary_order_id", "amount", "offset_flag", "side",
                                         "trade_price", "datetime", "commission"]] * 3
    side = fb.FuturesBroker.SIDE
    assert [(r.symbol, r.secondary_order_id, r.side) for r in logs_] == [
        ("RB2310", "7", side.SALE), ("RB2310", "7", side.BUY), ("RB2310", "8", side.SALE)]
    assert logs_[0].datetime == pd.Timestamp("2023-08-17 09:30:01")
    today = pd.Timestamp("09:30:01")
    assert logs_[1].datetime == today and logs_[2].datetime == today
    assert logs.system.lines == [("info", "tradelogs_success", {"status": "success"})]


def test_tradelogs_bad_rows(broker, script, logs):
    for row, last in [(fill("7", trade_time=None), "unable to parse: 20230817 None"),
                      (fill("7", direction=3), "ValueError: 3 is not a valid SIDE"),
                      (fill("7", instrument_id=5), "AttributeError: 'int' object has no attribute 'upper'")]:
        script["query_trade"] = [ok(row)]
        with pytest.raises(TradeException, match="^账号成交查询失败: ") as caught:
            broker.get_tradelogs()
        assert last_line(caught.value).endswith(last)


def order_row(no, **kw):
    row = {"instrument_id": "if2309", "order_no": no, "volume_total_original": 2, "direction": 1,
           "limit_price": 3800.0, "order_price_type": 1, "insert_date": "20230817", "insert_time": "09:31:00",
           "order_status": "3", "volume_traded": 1, "message": "已报"}
    row.update(kw)
    return row


def test_orders_and_filter(broker, script, logs):
    rows = [order_row(101), order_row("101"), order_row(102), order_row(101, insert_date="")]
    bare = order_row(103)
    del bare["order_price_type"], bare["message"]
    script["query_order"] = [ok(r) for r in rows] + [refused("结果为空"), ok(bare)]
    every = broker.get_orders()
    assert [r.secondary_order_id for r in every] == [101, "101", 102, 101, 103]
    assert list(every[0]) == ["symbol", "secondary_order_id", "amount", "side", "price", "price_type", "datetime",
                              "status", "trade_amount", "message"]
    assert every[0].symbol == "IF2309" and every[0].datetime == pd.Timestamp("2023-08-17 09:31")
    assert every[3].datetime == pd.Timestamp("09:31:00")
    assert (every[4].price_type, every[4].message) == (None, None)
    assert [r.secondary_order_id for r in broker.get_orders(101)] == [101, 101]
    assert [r.secondary_order_id for r in broker.get_orders("101")] == ["101"]
    assert broker.get_orders(999) == [] and len(broker.get_orders(0)) == 5
    assert len(broker.secondary_orders()) == 5
    assert all(call[1:] == ({}, [], True) for call in broker._trader_rpc.calls)
    assert set(t for _, t in logs.system.tags()) == {"orders_success"}


@pytest.mark.parametrize("reply, number", [
    (ok({"order": {"order_no": "B-9"}}), "B-9"),
    (ok({"order": {}}), "A-1"),
    (ok({"order": {"order_no": ""}}), "A-1"),
])
def test_cancel(broker, script, logs, reply, number):
    script["cancel_order"] = reply
    record = broker.cancel_order("A-1")
    assert type(record) is NameDict and record == {"order_id": number}
    assert broker._trader_rpc.calls == [("cancel_order", {"order_no": "A-1"}, ["order_no"], False)]
    [(level, message, _)] = logs.user.lines
    assert level == "info" and message.startswith("Order %s 撤单成功, 撤单时间 " % number)
    assert logs.system.lines == [("info", "cancel_success", {"status": "success", "order_no": "A-1"})]


@pytest.mark.parametrize("reply, last", [
    (ok({"no": 1}), "KeyError: 'order'"),
    (refused("结果为空"), "TradeException: 撤单失败: 结果为空"),
    (refused(""), "TradeException: 撤单失败: " + EMPTY),
])
def test_cancel_failures(broker, script, logs, reply, last):
    broker.ignore_order_exception = True
    script["cancel_order"] = reply
    with pytest.raises(TradeException) as caught:
        broker.cancel_order("A-1")
    assert str(caught.value).startswith("撤单失败: ") and last_line(caught.value).endswith(last)
    assert logs.user.lines == []
    assert logs.system.lines == [("error", "cancel_fail", {"status": "fail", "order_no": "A-1"})]


def transfer(**kw):
    row = {"future_serial": 11, "trade_direction": "1", "results": "0", "trade_amount": 5000.0, "bank_name": "工商银行",
           "currency_id": "CNY", "trade_date": "20230817", "trade_time": "10:00:00"}
    row.update(kw)
    return row


@pytest.mark.parametrize("start, end, params", [
    (None, None, {}),
    ("2023-08-01", None, {}),
    (None, "2023-08-31", {}),
    ("", "2023-08-31", {}),
    ("2023-08-01", "2023-08-31", {"start_date": "20230801", "end_date": "20230831"}),
    (datetime.date(2023, 8, 31), datetime.datetime(2023, 8, 1, 15), {"start_date": "20230831", "end_date": "20230801"}),
])
def test_transfer_dates(broker, script, logs, start, end, params):
    script["query_transfer_serial"] = [ok(transfer()), ok(transfer(trade_date=""))]
    records = broker.get_transfers(start, end)
    call = broker._trader_rpc.calls[-1]
    assert call[1] == params and call[2] == list(params)
    assert list(records[0]) == ["transfer_id", "transfer_type", "transfer_status", "cash", "bank_name", "currency",
                                "total_cash", "datetime"]
    assert records[0].total_cash == records[0].cash == 5000.0
    assert records[0].datetime == pd.Timestamp("2023-08-17 10:00") and records[1].datetime == pd.Timestamp("10:00")
    assert logs.system.lines == [("info", "transfers_success", dict({"status": "success"}, **params))]


def test_unreadable_transfer_date(broker, script, logs):
    script["query_transfer_serial"] = []
    with pytest.raises(ValueError):
        broker.get_transfers("not a date", "2023-08-31")
    assert broker._trader_rpc.calls == [] and logs.system.lines == []


# ---------------------------------------------------------------------------
# The real gateway client on the loopback gateway.

def test_end_to_end_on_the_gateway(gateway, platform, caplog):
    from gateway_peer import Stream
    peer, account, password = gateway, ACCOUNT, PASSWORD
    caplog.set_level(logging.INFO)
    peer.trader["insert_order"] = lambda args, meta: (0, "", {"order": {"order_no": "GW-%d" % len(peer.requests)}})
    peer.trader["query_position"] = lambda args, meta: Stream(
        [(0, "", pos("rb2310", 2, 3)), (1, "查询结果为空", None), (0, "", pos("rb2310", 3, 1))])
    peer.trader["cancel_order"] = lambda args, meta: (5, "撤单失败: 订单已成交", None)

    broker = fb.FuturesBroker("宏源期货", account, password)
    number = broker.order("rb2310", -2, 3650)
    meta, args = peer.requests[-1]
    assert (meta["service_name"], meta["method_name"]) == ("rpc.trader.futures", "insert_order")
    assert list(args)[:2] == ["investor_key", "limit_price"] and args["volume_total_original"] == 2
    assert args["instrument_id"] == "rb2310" and number.startswith("GW-")
    positions = broker.positions
    assert positions["RB2310"].amount == 4 and positions["RB2310"].long_amount == 3
    assert peer.requests[-1][0]["stream"] is True
    with pytest.raises(TradeException) as caught:
        broker.cancel_order(number)
    assert last_line(caught.value).endswith("orbisk.utils.exception.TradeException: 撤单失败: 撤单失败: 订单已成交")
    assert password not in caplog.text
    assert "cancel_fail" in [r.getMessage() for r in caplog.records]
