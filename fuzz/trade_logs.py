"""Fuzzes the real-time service's trade-log reader against the plain reading of
the same file: every ended line read in text mode and parsed alone (an unended
last line is a torn row and no row), its "dt" made a
time stamp, the rows within the bounds kept and sorted by time.  The reader
gives the same rows, or fails where the plain reading fails (any clear error:
JSON, time stamp, a missing "dt", a row that is no object); a failure where the
plain reading succeeds, or any other error, is a fault.

    python fuzz/trade_logs.py [runs]
"""
import io
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness  # noqa: E402

# The first byte picks the bounds.
BOUNDS = [(None, None), ("2020-03-02 10:00:00", None), (None, "2020-03-03"), ("", "2020-03-02 15:00"),
          ("2020-03-02", "2020-03-02 23:59:59"), ("2020-03-02T09:00:00+08:00", None)]


def seeds():
    def line(dt, n, **more):
        return json.dumps(dict({"symbol_ty": "CUSTOM", "dt": dt, "order_id": str(n), "cost": None}, **more))
    rows = [line("2020-03-03 10:00:00", 1), line("2020-03-02", 2, symbol_ty="INIT"),
            line("2020-03-02 15:00:00", 4, trade_price=10.5), line("2020-03-03 10:00:01", 5, cost=1.5)]
    raw = [
        "\n".join(rows) + "\n",
        "\r\n".join(rows) + "\r",
        rows[0] + "\n" + line("2020-03-02T10:00:00+08:00", 6) + "\n",
        rows[0] + "\n" + line("NaT", 7) + "\n" + line(1583143200000000000, 8) + "\n",
        '{"dt": "2020-03-02"}, {"dt": "2020-03-03"}\n{"dt": "2020-03-04", "x": [0\n1]}\n',
        rows[0] + "\nnot json\n",
        '{"a": 1}\n[1, 2]\n"text"\n',
        "",
    ]
    return [bytes([i % len(BOUNDS)]) + r.encode("utf-8") for i, r in enumerate(raw)]


def plain_reading(path, start_time, end_time):
    import pandas as pd
    start = pd.Timestamp(start_time) if start_time else None
    end = pd.Timestamp(end_time) if end_time else None
    rows = []
    with open(path, "rb") as f:
        content = f.read()
    # An unended last line is a row a killed writer left half-written: not a row.
    content = content[:max(content.rfind(b"\n"), content.rfind(b"\r")) + 1]
    for text in io.StringIO(content.decode("utf-8"), newline=None):
        row = json.loads(text)
        row["dt"] = pd.Timestamp(row["dt"])
        if start is not None and row["dt"] < start:
            continue
        if end is not None and row["dt"] > end:
            continue
        rows.append(row)
    rows.sort(key=lambda r: r["dt"])
    return rows


_state = {}


def reader():
    if not _state:
        from orbisk.mod.liverun.liverun import LiverunService
        folder = os.path.join(_harness.work_dir(), "trade_logs")
        os.makedirs(folder, exist_ok=True)

        class Reader(LiverunService):
            persist_path = folder
        _state["reader"] = Reader.__new__(Reader)
        _state["path"] = os.path.join(folder, "trade_logs")
    return _state["reader"], _state["path"]



def one_input(data):
    if not data:
        return
    service, path = reader()
    start, end = BOUNDS[data[0] % len(BOUNDS)]
    with open(path, "wb") as f:
        f.write(data[1:])
    ours, failure = _harness.outcome(service.get_tradelogs, start, end)
    expected, refusal = _harness.outcome(plain_reading, path, start, end)
    if ours != expected or (failure is None) != (refusal is None):
        raise AssertionError("the reader gave %r (%r), the plain reading %r (%r)" % (ours, failure, expected, refusal))


if __name__ == "__main__":
    sys.exit(_harness.main(__file__, seeds, one_input, instrument=("json",)))
