"""A small engine environment for the trading-record tests.

The environment, data proxy and broker are the engine stand-ins themselves; only
the data source under the proxy is a fake holding a few instrument records.
"""
import contextlib
import datetime as dt

import pytest

from orbisk.mod.stock.model import Instrument
from pellix.broker import Broker
from orbisk.mod.stock.data.data_proxy import DataProxy
from pellix.environment import Environment

WHEN = dt.datetime(2024, 3, 5, 10, 31)


class FakeSource(object):
    def __init__(self, instruments):
        self.instrument_dict = {i.order_book_id: i for i in instruments}


def instruments():
    return [
        Instrument(order_book_id="000001.XSHE", type="stock", contract_multiplier=1),
        Instrument(order_book_id="110003.XSHG", type="cbond", contract_multiplier=1),
        Instrument(order_book_id="510050.XSHG", type="etf", contract_multiplier=1),
        Instrument(order_book_id="000311.OF", type="PublicFund", contract_multiplier=1,
                   purchase_fee_rate=0.015, redemption_fee_rate=0.005),
        Instrument(order_book_id="RB2405", type="futures", futures_variety_code="RB",
                   contract_multiplier=10, account_type="按成交额", open_position_fee=0.0001,
                   close_position_fee=0.0001, close_today_position_fee=0.0003,
                   long_margin_ratio=0.5, short_margin_ratio=0.7),
        Instrument(order_book_id="CU2405", type="futures", futures_variety_code="CU",
                   contract_multiplier=5, account_type="按手数", open_position_fee=3,
                   close_position_fee=3, close_today_position_fee=6,
                   long_margin_ratio=0.1, short_margin_ratio=0.1),
        Instrument(order_book_id="10006789", type="option", contract_multiplier=100),
    ]


def make_env(records=None, when=WHEN):
    env = Environment()
    env.calendar_dt = env.trading_dt = when
    env.data_proxy = DataProxy(FakeSource(instruments() if records is None else records))
    env.broker = Broker()
    return env


@pytest.fixture
def trading_env():
    env = make_env()
    yield env
    Environment._env = None


@contextlib.contextmanager
def kept_class_attr(cls, name):
    """Puts back the class's own attribute `name` (or its absence) after the block."""
    saved = cls.__dict__.get(name)
    try:
        yield
    finally:
        if saved is None:
            if name in cls.__dict__:
                delattr(cls, name)
        else:
            setattr(cls, name, saved)
