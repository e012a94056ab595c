# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from numpy import nan as nan
from pandas import Timestamp as Timestamp
from pellix.environment import Environment as Environment


class TickObject:
    def __init__(self, order_book_id, tick) -> None: ...
    def __getitem__(self, key, /): ...
    def __repr__(self): ...
    a1: Any
    a1_v: Any
    a2: Any
    a2_v: Any
    a3: Any
    a3_v: Any
    a4: Any
    a4_v: Any
    a5: Any
    a5_v: Any
    b1: Any
    b1_v: Any
    b2: Any
    b2_v: Any
    b3: Any
    b3_v: Any
    b4: Any
    b4_v: Any
    b5: Any
    b5_v: Any
    close: Any
    daily_bar: Any
    datetime: Any
    high: Any
    high_limit: Any
    last: Any
    low: Any
    low_limit: Any
    open: Any
    open_interest: Any
    order_book_id: Any
    prev_close: Any
    prev_settlement: Any
    turnover: Any
    volume: Any
