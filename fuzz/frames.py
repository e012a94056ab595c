"""Fuzzes the terminal frame decoder and body decoding.

Each input is cut in two chunks at a place it chooses, decoded into packets,
and every packet's body decoded as the session would.  No crash, no hang, and
every rejection is a clear error (the length limit, a GBK or JSON decoding
error).

    python fuzz/frames.py [runs]
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness  # noqa: E402

LIMIT = 1 << 16


def seeds():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    from terminal_peer import PUSH, REQUEST, RESPONSE, frame, json_frame
    raw = [
        json_frame(RESPONSE, {"id": "6", "result": {"Permission": True}}),
        json_frame(PUSH, {"代码": "600000", "价格": 10.5, "方向": "买入"}),
        json_frame(REQUEST, {"ReqType": 594176, "params": {"ProgramName": "nimbo_sdk"}, "id": "7"}),
        frame(RESPONSE, b""),
        frame(RESPONSE, b"[1,2,3]\0\0"),
        bytes.fromhex("aa010203 02000000 02000000") + b"{}\0",
        bytes.fromhex("ab000000 02000000 05000000") + json_frame(PUSH, [1]),
        frame(3, b'{"odd":1}') + json_frame(RESPONSE, 1),
    ]
    return [b"\x10" + s for s in raw]


_decoders = []


def one_input(data):
    if not _decoders:
        from orbisk.mod.tradeapi.sdk import broker_session
        from orbisk.mod.tradeapi.sdk.broker_session import NimboSession
        _decoders.extend([broker_session._decode_frames, NimboSession.__new__(NimboSession)._decode_json_data])
    decode_frames, decode_body = _decoders
    if not data:
        return
    cut = data[0] * len(data) // 256
    stream = data[1:]
    try:
        items = decode_frames([stream[:cut], stream[cut:]], max_body_bytes=LIMIT)
    except ValueError as e:
        if "limit" not in str(e):
            raise
        return
    for code, packet in items:
        if code not in (1, 2, 4) or packet.packet_type.value != code or packet.data.endswith(b"\0"):
            raise AssertionError("bad packet %r %r" % (code, packet))
        try:
            decode_body(packet.data)
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError):
            pass


if __name__ == "__main__":
    # json's Python decoding layer gets coverage.
    sys.exit(_harness.main(__file__, seeds, one_input, instrument=("json",)))
