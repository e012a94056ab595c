"""Fuzzes the real-time service's run attributes reader (`__attrs__`) against the
plain reading of the same file: the whole text read in text mode and parsed as
JSON.  `read`, `get`, indexing, `exists` and the service's `last_run_dt` give
what the plain reading gives, or fail where it fails (any clear error: JSON,
time stamp, content that is no object); a failure where the plain reading
succeeds, or any other error, is a fault.

    python fuzz/run_attrs.py [runs]
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness  # noqa: E402



def seeds():
    raw = [
        {"signal_mode": True},
        {"signal_mode": False, "last_run_dt": "2020-03-02 15:30:00"},
        {"last_run_dt": "someday"},
        {"last_run_dt": 1583143200000000000, "signal_mode": 1},
        {"last_run_dt": None},
        {"last_run_dt": "2020-03-02T09:00:00+08:00", "other": [1, {"a": None}]},
    ]
    texts = [json.dumps(r) for r in raw] + ["", "[1, 2]", '{"signal_mode": tru', '"text"', "\ufeff{}"]
    return [t.encode("utf-8") for t in texts]


def plain_read(path):
    try:
        f = open(path, encoding="utf-8")
    except FileNotFoundError:
        return {}
    with f:
        return json.loads(f.read())


def plain_last_run_dt(path):
    import pandas as pd
    try:
        stored = plain_read(path)["last_run_dt"]
    except KeyError:
        return None
    return pd.Timestamp(stored)


_state = {}


def objects():
    if not _state:
        from orbisk.mod.liverun.liverun import JSONAttrs, LiverunService
        folder = os.path.join(_harness.work_dir(), "attrs")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "__attrs__")
        service = LiverunService.__new__(LiverunService)
        service.attrs = JSONAttrs(path)
        _state.update(attrs=service.attrs, service=service, path=path)
    return _state["attrs"], _state["service"], _state["path"]



def one_input(data):
    attrs, service, path = objects()
    with open(path, "wb") as f:
        f.write(data)
    checks = [
        (attrs.read, lambda: plain_read(path)),
        (lambda: attrs.get("signal_mode", True), lambda: plain_read(path).get("signal_mode", True)),
        (lambda: attrs["last_run_dt"], lambda: plain_read(path)["last_run_dt"]),
        (lambda: service.last_run_dt, lambda: plain_last_run_dt(path)),
    ]
    for ours, plain in checks:
        got, failure = _harness.outcome(ours)
        expected, refusal = _harness.outcome(plain)
        if got != expected or (failure is None) != (refusal is None):
            raise AssertionError("got %r (%r), the plain reading %r (%r)" % (got, failure, expected, refusal))
    if attrs.exists is not True:
        raise AssertionError("the file exists")


if __name__ == "__main__":
    sys.exit(_harness.main(__file__, seeds, one_input, instrument=("json",)))
