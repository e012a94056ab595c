"""Operations that answer a failure themselves (a fallback value, a failure
result, a retry, an error of their own) answer ordinary exceptions only: a
RecursionError or MemoryError raised where they would answer reaches the caller
as itself, and the answer does not run."""
import types

import pytest

from orbisk.mod.stock.data import live_quotes
from orbisk.mod.talvo.data import bar_column_store
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge
from orbisk.mod.talvo.utils import deco_utils, recorder
from orbisk.mod.tradeapi.api import futures_broker, margin_broker
from orbisk.mod.tradeapi.sdk.broker_client import NimboClient
from orbisk.utils.exception import TradeException


class Failing:
    """Raises `error` from the named places; counts the calls that reached it."""

    def __init__(self, error):
        self.error = error
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        raise self.error


def set_key(fail, monkeypatch):
    key = types.SimpleNamespace(encode=fail)
    recorder.BacktestLog().set_key(key)


def retried(fail, monkeypatch):
    return deco_utils.retry(tries=3, delay=0, logger=types.SimpleNamespace(warn=lambda text: None))(fail)()


def quote_code(fail, monkeypatch):
    class Instrument:
        order_book_id = "IF1909.CCFX"
        market_hq = property(lambda self: fail())
    return live_quotes.trans_talvo_code(Instrument(), True)


def gauge_from_json(fail, monkeypatch):
    class Summary:
        def __getitem__(self, key):
            return fail()
    return ReturnsGauge.getValueListFromBackTestJson(object(), Summary())


def callback_loop(fail, monkeypatch):
    # The loop reads again after an ordinary failure: the second read finds the
    # session closed and ends it.
    session = types.SimpleNamespace(_closed=False)

    def recv_packet(queue=None):
        session._closed = True
        return fail()
    session.recv_packet = recv_packet
    client = types.SimpleNamespace(session=session)
    return NimboClient._get_callback(client, lambda *a: None, None)()


def broker_portfolio(fail, monkeypatch):
    monkeypatch.setattr(futures_broker, "system_log", types.SimpleNamespace(error=lambda *a, **k: None))
    broker = futures_broker.FuturesBroker.__new__(futures_broker.FuturesBroker)
    broker._trader_rpc = types.SimpleNamespace(call_rpc=fail)
    return broker.portfolio


def margin_portfolio(fail, monkeypatch):
    monkeypatch.setattr(margin_broker, "system_log", types.SimpleNamespace(error=lambda *a, **k: None))
    broker = margin_broker.MarginBroker.__new__(margin_broker.MarginBroker)
    broker._trader_rpc = types.SimpleNamespace(call_rpc_json=fail)
    broker._get_account_token = lambda: "token"
    return broker.portfolio


def encoded_row_value(fail, monkeypatch):
    class Value:
        __class__ = property(lambda self: fail())   # read by the standard encoder's refusal

        def __str__(self):
            return "as text"
    return recorder.LogEncoder().default(Value())


def stored_bar(fail, monkeypatch):
    monkeypatch.setattr(bar_column_store, "get_divider_fdx", fail)
    store = types.SimpleNamespace(get_bars=lambda order_book_id, dt=None: [], fields=["datetime", "close"])
    return bar_column_store.BarColumnStore.get_bar(store, "000001.XSHE", 20190821)


def _raises(kind, text=None):
    def check(outcome, fail):
        assert isinstance(outcome, kind) and (text is None or str(outcome) == text), outcome
    return check


def _returns(expected):
    def check(outcome, fail):
        assert outcome == expected
    return check


def _failure_result(outcome, fail):
    assert outcome[0] is False and "LookupError: no such entry" in outcome[1]


def _tried_three_times(outcome, fail):
    assert isinstance(outcome, LookupError) and fail.calls == 3


# Each site with what it answers to an ordinary failure (LookupError here).
SITES = {
    "recorder set_key": (set_key, _raises(Exception, "回测标示编码失败！")),
    "retry decorator": (retried, _tried_three_times),
    "quote code": (quote_code, _returns("IF1909")),
    "measure from json": (gauge_from_json, _failure_result),
    "push callback loop": (callback_loop, _returns(None)),
    "futures broker query": (broker_portfolio, _raises(TradeException)),
    "margin broker query": (margin_portfolio, _raises(margin_broker.TradeException)),
    "trade-log encoder": (encoded_row_value, _returns("as text")),
    "stored bar": (stored_bar, _returns({})),
}


@pytest.mark.parametrize("site", SITES)
def test_an_ordinary_failure_gets_the_sites_answer(site, monkeypatch):
    body, check = SITES[site]
    fail = Failing(LookupError("no such entry"))
    try:
        outcome = body(fail, monkeypatch)
    except Exception as e:  # an answer that is an error of the site's own
        outcome = e
    check(outcome, fail)


@pytest.mark.parametrize("error", [RecursionError, MemoryError])
@pytest.mark.parametrize("site", SITES)
def test_recursion_and_memory_errors_reach_the_caller(site, error, monkeypatch):
    raised = error("raised where the site answers")
    fail = Failing(raised)
    with pytest.raises(error) as got:
        SITES[site][0](fail, monkeypatch)
    assert got.value is raised
    assert fail.calls == 1   # neither retried nor answered
