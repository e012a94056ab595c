"""Fuzzes the platform client's reply unpickler.

Each input is the inflated content of a 200 reply (what follows the outer byte
string and zlib), decoded by the client's `_handle_response` as a reply from the
service would be.  Seeds are pickles of the data the service sends (frames,
series, indexes, arrays, time stamps, containers) at every protocol.  No crash,
no hang, and every refusal is the unpickling error or the client's APIException.

    python fuzz/tlrpc_reply.py [runs]
"""
import os
import pickle
import sys
import types
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness  # noqa: E402


def seeds():
    import numpy as np
    import pandas as pd
    frame = pd.DataFrame({"close": [10.5, 11.0], "volume": [100, 200], "code": ["600000.XSHG", "000001.XSHE"],
                          "paused": [False, True], "at": pd.to_datetime(["2024-02-08 15:00", "2024-02-19 15:00"])},
                         index=pd.DatetimeIndex(["2024-02-08", "2024-02-19"], name="date"))
    values = [frame, frame["close"], frame.set_index("code", append=True), pd.date_range("2024-01-01", periods=3),
              pd.Timestamp("2024-02-08 09:30"), pd.Timedelta(minutes=5), pd.NaT, np.arange(6.0).reshape(2, 3),
              np.zeros(2, dtype=[("d", "i8"), ("c", "f8")]), pd.Categorical(["a", "b", "a"]),
              pd.array([1, None], dtype="Int64"), {"rows": [(1, "a")], "tags": {"x"}, "raw": b"\x01", "n": None}]
    out = []
    for v in values:
        for protocol in (2, 4, 5):
            data = pickle.dumps(v, protocol=protocol)
            if len(data) <= _harness.MAX_LEN:
                out.append(data)
    return out


_client = []


def one_input(data):
    if not _client:
        from orbisk.mod.talvo.utils.tlrpc import APIClient
        from orbisk.utils.exception import APIException
        client = APIClient(base_url="http://127.0.0.1:9/sdk/")
        client.max_inflated_bytes = 1 << 20
        _client.extend([client, (pickle.UnpicklingError, APIException)])
    client, refusals = _client
    reply = types.SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(data)))
    try:
        client._handle_response(reply)
    except refusals:
        pass


if __name__ == "__main__":
    # pickle's Python opcode loop, which the reply loader extends, gets coverage.
    sys.exit(_harness.main(__file__, seeds, one_input, instrument=("pickle",)))
