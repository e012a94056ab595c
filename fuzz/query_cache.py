"""Fuzzes the query cache's check of a stored entry: a feather file (Arrow's IPC
file format, or the first feather format) read into a frame only after Arrow has
checked it whole against its buffers, within a size and a row bound.

Each input is the stored entry of one query; reading the query gives the stored
frame, or, for an entry that fails the check, the frame fetched again from a
stand-in platform (which then replaces the entry).  No crash, no hang, memory
bounded, and every answer a frame.

    python fuzz/query_cache.py [runs]
"""
import base64
import hashlib
import logging
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness  # noqa: E402

SQL = "select fuzz"


def frames():
    import numpy as np
    import pandas as pd

    return [
        pd.DataFrame({"x": np.arange(5, dtype="int64"), "y": np.linspace(0, 1, 5)}),
        pd.DataFrame({"code": ["600000.XSHG", None, "000001.XSHE"], "n": [1.5, np.nan, 3.0]}),
        pd.DataFrame({"t": pd.to_datetime(["2020-01-02", "2021-03-04"]), "b": [True, False],
                      "c": pd.Categorical(["a", "b"])}),
        pd.DataFrame({"s": ["x" * 40] * 6, "i": np.arange(6, dtype="int32")}),
    ]


def seeds():
    import pyarrow as pa
    import pyarrow.feather as feather

    out = []
    for frame in frames():
        for kwargs in ({"compression": "uncompressed"}, {"compression": "lz4"}, {"compression": "zstd"},
                       {"version": 1}):
            sink = pa.BufferOutputStream()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)   # the first format's
                try:
                    feather.write_feather(frame, sink, **kwargs)
                except (TypeError, ValueError, pa.ArrowException):
                    continue
            out.append(sink.getvalue().to_pybytes())
    return out


class Platform(object):
    """The platform's answer to a query the cache fetches again."""

    def sql_cache_store(self, sql):
        import pandas as pd

        return pd.DataFrame({"fetched": [1, 2, 3]})


_state = {}


def one_input(data):
    if not _state:
        import pandas as pd
        from orbisk.mod.talvo import setting
        from orbisk.mod.talvo.data import sql_cache_store

        log = logging.getLogger("pellix.system_log")
        log.addHandler(logging.NullHandler())
        log.propagate = False
        setting.INFO_PATH = os.path.join(_harness.work_dir(), "info")
        sql_cache_store.tl_api = Platform()
        cache = sql_cache_store.SqlCacheStore().__enter__()
        key = base64.b64encode(SQL.encode("utf-8")).decode("ascii")
        entry = os.path.join(cache.path, hashlib.md5(key.encode("ascii")).hexdigest())
        _state.update(cache=cache, entry=entry, frame_type=pd.DataFrame)
    with open(_state["entry"], "wb") as f:
        f.write(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)   # entries of the first format
        got = _state["cache"].read(SQL)
    if not isinstance(got, _state["frame_type"]):
        raise AssertionError("the cache answered %r" % type(got))


if __name__ == "__main__":
    sys.exit(_harness.main(__file__, seeds, one_input))
