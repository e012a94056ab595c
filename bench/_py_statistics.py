"""Plain-Python renderings of the trade log reader, the trade statistics and the
largest drawdown of a profit curve, as a Python programmer writes them."""
import json
import os
from collections import OrderedDict, defaultdict

import pandas as pd


def get_tradelogs(persist_path, start_time=None, end_time=None):
    if start_time:
        start_time = pd.Timestamp(start_time)
    if end_time:
        end_time = pd.Timestamp(end_time)
    rows = []
    with open(os.path.join(persist_path, "trade_logs")) as f:
        for line in f:
            row = json.loads(line)
            row["dt"] = pd.Timestamp(row["dt"])
            if start_time and row["dt"] < start_time:
                continue
            if end_time and row["dt"] > end_time:
                continue
            rows.append(row)
    return sorted(rows, key=lambda r: r["dt"])


class ProfitProxy(object):
    def __init__(self, data, capital_asset):
        self._columns = OrderedDict([
            ("asset_code", "代码"), ("dt", "时间"), ("operation_type", "操作"), ("trade_amount", "数量"),
            ("trade_price", "价格"), ("commissions", "手续费"), ("cost", "税费"), ("day_profit", "盈亏"),
            ("total_profit", "总盈亏")])
        rows = [row for symbol_rows in data.values() for row in symbol_rows]
        self._data = pd.DataFrame(rows, columns=list(self._columns)).rename(columns=self._columns)
        self.capital_asset = capital_asset

    def _calcu_max_drawdown(self, df_cum):
        if len(df_cum) == 0:
            return float("nan")
        equity = [float(v) + self.capital_asset for v in df_cum]
        max_value = equity[0]
        down_list = []
        for cur_value in equity:
            if cur_value > max_value:
                max_value = cur_value
            down_list.append(1 - cur_value * 1.0 / max_value)
        if any(d != d for d in down_list):
            return float("nan")
        return round(max(down_list), 4)


START = {"net_position": 0, "last_value": 0, "day_profit": 0, "total_profit": 0}


def calcu_symbol_profit(rows, capital_base, with_init_position=True):
    symbol_profits = defaultdict(list)
    init_asset = 0
    for row in rows:
        if not with_init_position and row["symbol_ty"] == "INIT":
            init_asset += row["trade_value"]
            continue
        held = symbol_profits[row["asset_code"]]
        last = held[-1] if held else START
        net_position = last["net_position"] + row["trade_amount"]
        last_value = last["last_value"] + row["trade_value"] * -1 - row["commissions"] - (row["cost"] or 0)
        day_profit = 0
        if held and net_position == 0:
            day_profit, last_value = last_value, 0
        row["net_position"] = net_position
        row["last_value"] = last_value
        row["day_profit"] = day_profit
        row["total_profit"] = last["total_profit"] + day_profit
        held.append(row)
    return ProfitProxy(symbol_profits, capital_base + init_asset)
