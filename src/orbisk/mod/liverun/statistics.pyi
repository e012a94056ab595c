# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from collections import OrderedDict as OrderedDict
from collections import defaultdict as defaultdict
import itertools as itertools
import numpy as np
import pandas as pd


class StatisticsMixin:
    def __init__(self) -> None: ...
    def calcu_symbol_profit(self, with_init_position=True): ...

class _ProfitProxy:
    def __init__(self, data, capital_asset) -> None: ...
    def df(self, name=None): ...
    def plot(self, name=None): ...
