"""Fuzzes the platform client's MessagePack layer and the outer layer of its
replies.

The first byte of an input picks the layer.  Even: the rest is the inflated
content of a 200 reply; whatever msgpack's own `unpackb` decodes from it the
client must return equal, unless it refuses the reply as decoding beyond its
limit (then msgpack's object must indeed be large).  Odd: the rest is the whole
reply body (the pickled byte string around the zlib stream).  No crash, no hang,
and every refusal is the unpickling error, zlib's error or the client's
APIException.

    python fuzz/tlrpc_msgpack.py [runs]
"""
import os
import pickle
import sys
import types
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness  # noqa: E402

LIMIT = 1 << 16   # the client's max_inflated_bytes here: small, so the decoded bound is met
MISSING = object()


def seeds():
    import msgpack
    values = [None, True, -1, 2 ** 40, 1.5, "中文", b"\x00\x01", [1, [2, [3]]], {"k": [1, 2], "m": {"x": None}},
              list(range(300)), {"a" * 40: b"b" * 40}, msgpack.ExtType(5, b"xyz"), msgpack.Timestamp(1, 2)]
    inner = [b"\x00" + msgpack.packb(v, use_bin_type=True) for v in values]
    inner.append(b"\x00\xdd\x00\x01\x00\x00" + b"\xc0" * 64)
    outer = [b"\x01" + pickle.dumps(zlib.compress(msgpack.packb(v, use_bin_type=True)), protocol=p)
             for v in values[:6] for p in (0, 2, 4)]
    return inner + outer


_state = []


def one_input(data):
    if not _state:
        import msgpack
        from orbisk.mod.talvo.utils.tlrpc import APIClient
        from orbisk.utils.exception import APIException
        client = APIClient(base_url="http://127.0.0.1:9/sdk/")
        client.max_inflated_bytes = LIMIT
        _state.extend([client, msgpack, APIException])
    client, msgpack, api_exception = _state
    if not data:
        return
    rest = data[1:]
    if data[0] & 1:
        reply = types.SimpleNamespace(status_code=200, content=rest)
        try:
            client._handle_response(reply)
        except (pickle.UnpicklingError, zlib.error, api_exception):
            pass
        return
    n = len(rest)
    try:
        expected = msgpack.unpackb(rest, raw=False, max_str_len=n, max_bin_len=n, max_array_len=n,
                                   max_map_len=n, max_ext_len=n)
    except Exception:
        expected = MISSING
    reply = types.SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(rest)))
    try:
        got = client._handle_response(reply)
    except api_exception as e:
        if "decodes beyond" not in str(e):
            raise
        if expected is not MISSING and len(pickle.dumps(expected)) < 256:
            raise AssertionError("a small object refused: %r" % (expected,))
        return
    except pickle.UnpicklingError:
        if expected is not MISSING:
            raise AssertionError("msgpack decodes %r, the client refuses" % (expected,))
        return
    if expected is not MISSING and not _same(got, expected):
        raise AssertionError("msgpack decodes %r, the client %r" % (expected, got))


def _same(a, b):
    # NaN equals itself here; everything else as ==, types included.
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b or (a != a and b != b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    return a == b


if __name__ == "__main__":
    sys.exit(_harness.main(__file__, seeds, one_input))
