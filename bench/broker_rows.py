"""Broker replies turned into records: futures positions and fills over 20,000
streamed gateway rows from an in-process client (the real client's reply
judging), and margin positions over one 5,000-row terminal reply, against the
plain-Python renderings of bench/_py_brokers.py.  Both sides' records are first
checked equal."""
import os
import random
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _py_brokers import FuturesRows, MarginRows  # noqa: E402
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.tradeapi.api import futures_broker, margin_broker  # noqa: E402
from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient  # noqa: E402

ROWS, MARGIN_ROWS = 20000, 5000
OK = types.SimpleNamespace(error_code=0, error_text=b"")


class StreamClient(GatewayClient):
    """Answers each streamed trader call with its prepared reply pairs."""

    def __init__(self, streams):
        self.streams = streams

    def call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures"):
        return iter(self.streams[method_name])


def futures_streams():
    rnd = random.Random(5)
    contracts = ["%s%d" % (p, m) for p in ("rb", "IF", "cu", "m", "SR", "ag", "IC", "au") for m in range(2301, 2313)]
    positions, fills = [], []
    for i in range(ROWS):
        positions.append((OK, {"instrument_id": rnd.choice(contracts), "position": rnd.randint(0, 20),
                               "open_volume": rnd.randint(0, 5), "close_volume": rnd.randint(0, 5),
                               "posi_direction": rnd.choice((2, 3)), "today_position": rnd.randint(0, 5),
                               "use_margin": round(rnd.uniform(1e3, 1e5), 2), "frozen_margin": 0.0,
                               "average_position_cost": round(rnd.uniform(1e3, 5e3), 1),
                               "position_profit": round(rnd.uniform(-1e3, 1e3), 2), "exchange_id": "SHFE"}))
        fills.append((OK, {"instrument_id": rnd.choice(contracts), "order_no": str(100000 + i // 3),
                           "volume": rnd.randint(1, 10), "offset_flag": rnd.choice("01"),
                           "direction": rnd.choice((1, 2)), "price": round(rnd.uniform(1e3, 5e3), 1),
                           "trade_date": "20230817",
                           "trade_time": "%02d:%02d:%02d" % (9 + i // 3600 % 6, i // 60 % 60, i % 60),
                           "commission": round(rnd.uniform(0, 10), 2)}))
    return {"query_position": positions, "query_trade": fills}


def margin_reply():
    rnd = random.Random(7)
    rows = []
    for i in range(MARGIN_ROWS):
        avg = round(rnd.uniform(2, 80), 3)
        r = {"SecurityID": "%06d" % rnd.choice((i, 600000 + i)), "Symbol": "证券%d" % i,
             "ActualAmt": rnd.randint(1, 100) * 100, "FrozenAmt": 0, "AvailableAmt": 100,
             "OutMainCntryUIndex": round(rnd.uniform(1e3, 1e6), 2), "AvgPx": avg if i % 50 else 0,
             "LastPx": round(avg * rnd.uniform(0.9, 1.1), 2)}
        if i % 3:
            r["NetMoney"] = round(rnd.uniform(-1e4, 1e4), 6)
        rows.append(r)
    return {"id": 1, "result": {"Array": rows}}


def main():
    streams = futures_streams()
    client = StreamClient(streams)
    ours = futures_broker.FuturesBroker.__new__(futures_broker.FuturesBroker)
    ours._trader_rpc = client
    plain = FuturesRows(client, futures_broker.FuturesBroker.SIDE)

    reply = margin_reply()
    terminal = types.SimpleNamespace(call_rpc_json=lambda request: reply)
    ours_margin = margin_broker.MarginBroker.__new__(margin_broker.MarginBroker)
    ours_margin._trader_rpc = terminal
    ours_margin._get_account_token = lambda: "token"
    plain_margin = MarginRows(terminal, margin_broker.MARKET, "token")

    cases = [
        ("futures positions, %d streamed rows" % ROWS, lambda: ours.positions, lambda: plain.positions),
        ("futures fills, %d streamed rows" % ROWS, ours.get_tradelogs, plain.get_tradelogs),
        ("margin positions, %d rows" % MARGIN_ROWS, lambda: ours_margin.positions, lambda: plain_margin.positions),
    ]
    for name, mine, theirs in cases:
        a, b = mine(), theirs()
        assert a == b and [list(r) for r in (a.values() if isinstance(a, dict) else a)] == \
            [list(r) for r in (b.values() if isinstance(b, dict) else b)], name
        t_ours, t_plain = interleaved([mine, theirs], repeat=5)
        row(name + ", vs plain Python", t_ours, t_plain)


if __name__ == "__main__":
    main()
