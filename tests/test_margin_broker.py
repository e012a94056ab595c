"""The margin account's trading API against the loopback broker terminal of
tests/terminal_peer.py."""
import inspect
import logging
import types

import pandas as pd
import pytest

from orbisk.mod.tradeapi.api import margin_broker as mb
from orbisk.mod.tradeapi.api import trade_app
from orbisk.mod.tradeapi.sdk.broker_client import NimboClient
from orbisk.mod.tradeapi.sdk.utils import NameDict
from orbisk.utils.exception import TradeException
from terminal_peer import TOKEN_REQ_TYPE, TerminalPeer, margin_account

TOKEN = "tok-3f9a-secret"
RATE_TEXT = "该查询函数使用最小间隔为3秒，请稍后重试。"


class Log:
    """Stands in for the system log: keeps (level, tag, extra) of every call."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda tag, extra=None: self.lines.append((level, tag, extra))

    def tags(self):
        return [tag for _, tag, _ in self.lines]


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(trade_app, "clock", c)
    calls = mb.MarginBroker.secondary_orders._calls
    calls.clear()
    yield c
    calls.clear()


@pytest.fixture
def log(monkeypatch):
    log = Log()
    monkeypatch.setattr(mb, "system_log", log)
    return log


@pytest.fixture
def account(monkeypatch, clock):
    """account(**answers) -> (broker, peer) on a terminal holding those answers."""
    peers = []

    def make(**answers):
        peer = TerminalPeer(margin_account(TOKEN, **answers))
        peers.append(peer)
        monkeypatch.setattr(trade_app, "TERMINAL_PORT", peer.port)
        return mb.MarginBroker("310001"), peer
    yield make
    for peer in peers:
        peer.close()


def queries(peer):
    """The requests the terminal received after the handshake, token requests left out."""
    conn = peer.accepted[0]
    out = []
    while not conn.requests.empty():
        r = conn.requests.get()
        if r.get("ReqType") not in (594176, TOKEN_REQ_TYPE):
            out.append(r)
    return out


def last_line(error):
    return str(error).rstrip("\n").splitlines()[-1]


def position_row(code, **kw):
    row = {"SecurityID": code, "Symbol": "平安银行", "ActualAmt": 1000, "FrozenAmt": 100, "AvailableAmt": 900,
           "OutMainCntryUIndex": 10500.0, "AvgPx": 10, "LastPx": 10.5}
    row.update(kw)
    return row


# ---------------------------------------------------------------------------

def test_module_surface():
    assert mb.__all__ == ["MarginBroker"]
    assert mb.MarginBroker.__bases__ == (trade_app.TradeAPI,) and mb.MarginBroker.MARKET is mb.MARKET
    assert mb.MARKET.__bases__ == (trade_app.TradeAPI.MARKET,)
    assert list(mb.MARKET.re_convert.items()) == [(r"^(.+)\.SZ$", 81), (r"^(.+)\.SH$", 82), (r"^(1.+)\.OF$", 81),
                                                  (r"^(5.+)\.OF$", 82)]
    assert [k for k in vars(mb.MarginBroker) if not k.startswith("__") or k == "__init__"] == [
        "MARKET", "__init__", "portfolio", "positions", "get_tradelogs", "secondary_orders", "get_stocks"]
    assert mb.MarginBroker.secondary_orders.__name__ == "secondary_orders"
    assert str(inspect.signature(mb.MarginBroker)) == "(account_id)"
    assert str(inspect.signature(mb.MarginBroker.secondary_orders)) == "(self, /)"


def test_construction_and_request_form(account, log):
    broker, peer = account(portfolio=[{"EnableBalance": 1.123456, "FundAsset": 9}])
    assert isinstance(broker._trader_rpc, NimboClient) and broker._trade_type == "2"
    assert broker._trader_rpc.port == peer.port
    p = broker.portfolio
    [request] = queries(peer)
    assert list(request) == ["ReqType", "method", "params", "id"]
    assert (request["ReqType"], request["method"]) == (1205, "stockzub")
    assert list(request["params"].items()) == [("FunID", 501001), ("fund_token", TOKEN)]
    assert type(p) is NameDict and list(p.items()) == [
        ("available_cash", 1.123456), ("market_value", 0), ("total_value", 9), ("frozen_cash", 0),
        ("finance_debt", 0), ("stock_debt", 0), ("total_debt", 0), ("net_assets", 0), ("finance_available", 0),
        ("available_margin", 0)]
    assert log.lines == [("info", "portfolio_success",
                          {"status": "success", "ReqType": 1205, "method": "stockzub", "params": {"FunID": 501001}})]


def test_portfolio_reads_the_first_row(account, log):
    rows = [{"EnableBalance": 1, "MarketValue": 2, "FundAsset": 3, "FrozenBalance": 4, "FinCompactalance": 5,
             "SloCompactBalance": 6, "TotalDebit": 7, "WT_ZJ_JZC": 8, "FinEnableQuota": 9, "AvailableMargin": 10},
            {"EnableBalance": 99, "FundAsset": 99}]
    broker, _ = account(portfolio=rows)
    assert list(broker.portfolio.values()) == list(range(1, 11))


@pytest.mark.parametrize("answer, tags, last", [
    ({"error": {"message": "柜台未登录"}}, ["portfolio_fail"], "): 柜台未登录"),
    ({"result": {}, "error": {"message": ""}}, ["portfolio_fail"], "): 参数输入有误"),
    ({"result": {"Array": []}}, ["portfolio_success", "portfolio_fail"], "IndexError: list index out of range"),
    ({"result": {}, "error": "busy"}, ["portfolio_fail"], "AttributeError: 'str' object has no attribute 'get'"),
    ([{"FundAsset": 1}], ["portfolio_success", "portfolio_fail"], "KeyError: 'EnableBalance'"),
])
def test_portfolio_failures(account, log, answer, tags, last):
    broker, _ = account(portfolio=answer)
    with pytest.raises(TradeException) as caught:
        broker.portfolio
    assert str(caught.value).startswith("账号资金查询失败: ") and last_line(caught.value).endswith(last)
    assert log.tags() == tags and all(extra["status"] == tag.split("_")[1] for _, tag, extra in log.lines)


def scripted(reply):
    """A broker whose terminal connection answers every request with `reply`."""
    broker = mb.MarginBroker.__new__(mb.MarginBroker)
    broker._trader_rpc = types.SimpleNamespace(call_rpc_json=lambda request: reply)
    broker._get_account_token = lambda: TOKEN
    return broker


@pytest.mark.parametrize("call, reply, last", [
    (lambda b: b.portfolio, {"id": 8, "error": {"message": "X"}}, "TradeException: 账号资金查询失败(8): X"),
    (lambda b: b.portfolio, {}, "TradeException: 账号资金查询失败(None): 参数输入有误"),
    (lambda b: b.portfolio, "not a mapping", "AttributeError: 'str' object has no attribute 'get'"),
    (lambda b: b.secondary_orders(), {"id": 12, "error": {"message": "无权限"}},
     "TradeException: 账号委托查询失败(12): 无权限"),
    (lambda b: b.secondary_orders(), {"id": 12, "error": {"message": ""}},
     "TradeException: 账号委托查询失败(12): 参数输入有误"),
])
def test_reply_failure_texts(log, clock, call, reply, last):
    with pytest.raises(TradeException) as caught:
        call(scripted(reply))
    assert str(caught.value).split(": ")[0] in ("账号资金查询失败", "账号委托查询失败")
    assert last_line(caught.value).endswith(last)


def test_token_failure_reaches_the_caller(account, log):
    broker, peer = account(portfolio=[{"EnableBalance": 1, "FundAsset": 1}])
    peer.replies[TOKEN_REQ_TYPE] = {"error": {"message": "no token " + TOKEN}}
    with pytest.raises(TradeException) as caught:
        broker.portfolio
    assert TOKEN not in str(caught.value) and log.lines == [] and queries(peer) == []


def test_positions(account, log, monkeypatch):
    rows = [position_row("000001"),
            position_row("600000", NetMoney=12.345678, AvgPx=0, LastPx=8),
            position_row("510050", NetMoney=0, LastPx=11, AvgPx=10, ActualAmt=100),
            position_row("XYZ", AvgPx=3, LastPx=3.3, ActualAmt=3),
            position_row("000001", ActualAmt=5)]
    broker, peer = account(positions=rows)
    result = broker.positions
    assert type(result) is dict and list(result) == ["000001.XSHE", "600000.XSHG", "510050.XSHG", "XYZ"]
    first = result["000001.XSHE"]
    assert type(first) is NameDict and list(first) == [
        "symbol", "name", "amount", "frozen_amount", "available_amount", "market_value", "cost_basis", "last_price",
        "pnl", "profit_rate"]
    assert (first.symbol, first.amount, first.pnl, first.profit_rate) == ("000001.XSHE", 5, 2.5, 0.05)
    assert (result["600000.XSHG"].pnl, result["600000.XSHG"].profit_rate) == (12.3457, None)
    assert (result["510050.XSHG"].pnl, result["510050.XSHG"].profit_rate) == (100, 0.1)
    assert result["XYZ"].pnl == 0.9 and result["XYZ"].profit_rate == 0.1
    assert all(key == record.symbol for key, record in result.items())
    assert queries(peer)[0]["params"]["FunID"] == 501002
    assert log.tags() == ["positions_success"]


def test_position_values(account, log):
    broker, _ = account(positions=[position_row("000002", NetMoney=None, LastPx=10.5, AvgPx=10, ActualAmt=1000),
                                   position_row("000003", NetMoney=7, LastPx="n/a", AvgPx=0)])
    record = broker.positions["000002.XSHE"]
    assert (record.pnl, record.profit_rate) == (500.0, 0.05)
    assert type(record.pnl) is float
    assert (broker.positions["000003.XSHE"].pnl, broker.positions["000003.XSHE"].profit_rate) == (7, None)


@pytest.mark.parametrize("answer, last", [
    ([position_row("000001"), {k: v for k, v in position_row("000002").items() if k != "FrozenAmt"}],
     "KeyError: 'FrozenAmt'"),
    ([position_row("000001", LastPx="10.5")], "TypeError: unsupported operand type(s) for -: 'str' and 'int'"),
    ({"result": {"Array": None}}, "TypeError: 'NoneType' object is not iterable"),
    ({"result": ["x"]}, "AttributeError: 'list' object has no attribute 'get'"),
])
def test_positions_failures(account, log, answer, last):
    broker, _ = account(positions=answer)
    with pytest.raises(TradeException, match="^账号持仓查询失败: ") as caught:
        broker.positions
    assert last_line(caught.value).endswith(last)
    assert log.tags() == ["positions_success", "positions_fail"]


@pytest.mark.parametrize("name, call", [
    ("positions", lambda b: b.positions), ("tradelogs", lambda b: b.get_tradelogs()),
    ("orders", lambda b: b.secondary_orders()), ("stocks", lambda b: b.get_stocks())])
@pytest.mark.parametrize("answer", [{"result": {"Other": 1}}, []])
def test_no_rows(account, log, name, call, answer):
    broker, _ = account(**{name: answer})
    assert not call(broker) and log.tags() == [name + "_success"]


def test_tradelogs(account, log):
    rows = [{"SecurityID": "600000", "Symbol": "浦发银行", "OrderID": "O1", "TradeVolume": 100, "Side": "1",
             "AvgPx": 7.5, "SettleDate": "20230817", "TransactTime": "10:00:00"},
            {"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "O2", "TradeVolume": 200, "Side": 2,
             "AvgPx": 11.0, "TransactTime": "10:05:00"},
            {"SecurityID": "88", "Symbol": "X", "OrderID": "O2", "TradeVolume": 1, "Side": 2, "AvgPx": 1,
             "SettleDate": "", "TransactTime": "10:06:00"}]
    broker, peer = account(tradelogs=rows)
    fills = broker.get_tradelogs()
    side = trade_app.TradeAPI.SIDE
    assert [list(f) for f in fills] == [["symbol", "name", "secondary_order_id", "amount", "side", "trade_price",
                                         "datetime"]] * 3
    assert [(f.symbol, f.side) for f in fills] == [("600000.XSHG", side.BUY), ("000001.XSHE", side.SELL),
                                                   ("88", side.SELL)]
    assert fills[0].datetime == pd.Timestamp("2023-08-17 10:00")
    assert (fills[1].datetime, fills[2].datetime) == (pd.Timestamp("10:05:00"), pd.Timestamp("10:06:00"))
    assert queries(peer)[0]["ReqType"] == 1208 and log.tags() == ["tradelogs_success"]


def order_row(**kw):
    row = {"SecurityID": "600000", "Symbol": "浦发银行", "OrderID": "O1", "OrderQty": 100, "Side": 1, "Price": 7.5,
           "OrderTypeMsg": "限价", "TradeDate": 20230817, "OrderEntryTime": "09:45:00", "OrderStatusMsg": "已成",
           "TradeVolume": 100, "AvgPx": 7.49}
    row.update(kw)
    return row


def test_secondary_orders_and_rate_limit(account, log, clock):
    bare = order_row()
    del bare["OrderTypeMsg"], bare["OrderStatusMsg"], bare["TradeDate"]
    broker, peer = account(orders=[order_row(), bare])
    orders = broker.secondary_orders()
    assert list(orders[0]) == ["symbol", "name", "secondary_order_id", "amount", "side", "price", "price_type",
                               "datetime", "status", "trade_amount", "trade_price"]
    assert orders[0].datetime == pd.Timestamp("2023-08-17 09:45") and orders[1].datetime == pd.Timestamp("09:45")
    assert (orders[1].price_type, orders[1].status) == (None, None)
    clock.now += 2.9
    with pytest.raises(TradeException, match="^%s$" % RATE_TEXT):
        broker.secondary_orders()
    assert len(queries(peer)) == 1 and log.tags() == ["orders_success"]
    clock.now += 0.1
    assert len(broker.secondary_orders()) == 2


@pytest.mark.parametrize("row", [order_row(OrderEntryTime=None), order_row(TradeDate=None),
                                 {k: v for k, v in order_row().items() if k != "Symbol"}])
def test_bad_order_rows(account, log, row):
    broker, _ = account(orders=[order_row(), row])
    with pytest.raises(TradeException, match="^账号委托查询失败: "):
        broker.secondary_orders()
    assert log.tags() == ["orders_success", "orders_fail"]


def test_stocks(account, log):
    rows = [{"SecurityID": "000001", "Symbol": "平安银行", "MarketName": "深A"},
            {"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "沪A"},
            {"SecurityID": "000001", "Symbol": "平安银行", "MarketName": "其他"}]
    broker, peer = account(stocks=rows)
    stocks = broker.get_stocks()
    assert [list(s.values()) for s in stocks] == [["000001.XSHE", "平安银行", "深A"], ["600000.XSHG", "浦发银行", "沪A"],
                                                  ["000001.XSHE", "平安银行", "其他"]]
    assert queries(peer)[0]["params"]["FunID"] == 501005 and log.tags() == ["stocks_success"]


def test_market_of_a_subclass(account, log):
    class Market(mb.MARKET):
        @classmethod
        def revert(cls, code):
            return "SZ" if code.startswith("0") else ""
    broker, _ = account(stocks=[{"SecurityID": "000001", "Symbol": "a", "MarketName": "m"},
                                {"SecurityID": "600000", "Symbol": "b", "MarketName": "m"}])
    broker.MARKET = Market
    assert [s.symbol for s in broker.get_stocks()] == ["000001.SZ", "600000"]


def test_token_never_logged(account, caplog):
    caplog.set_level(logging.INFO)
    broker, _ = account(portfolio={"error": {"message": "x"}}, positions=[position_row("000001")])
    broker.positions
    with pytest.raises(TradeException):
        broker.portfolio
    assert [r.getMessage() for r in caplog.records if r.name == "orbisk.system_log"] == [
        "positions_success", "portfolio_fail"]
    assert all(TOKEN not in repr(vars(r)) for r in caplog.records) and TOKEN not in repr(broker)
