"""Fuzzes the terminal frame decoder and body decoding with atheris.

A million inputs by default, fixed seed, from a corpus of valid frames; each
input is cut in two chunks at a place it chooses, decoded into packets, and
every packet's body decoded as the session would.  No crash, no hang, and every
rejection is a clear error (the length limit, a GBK or JSON decoding error).

    python bench/fuzz_frames.py [runs]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

RUNS = 1_000_000
SEED = 20240611
LIMIT = 1 << 16


def corpus(folder):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    from terminal_peer import PUSH, REQUEST, RESPONSE, frame, json_frame
    seeds = [
        json_frame(RESPONSE, {"id": "6", "result": {"Permission": True}}),
        json_frame(PUSH, {"代码": "600000", "价格": 10.5, "方向": "买入"}),
        json_frame(REQUEST, {"ReqType": 594176, "params": {"ProgramName": "nimbo_sdk"}, "id": "7"}),
        frame(RESPONSE, b""),
        frame(RESPONSE, b"[1,2,3]\0\0"),
        bytes.fromhex("aa010203 02000000 02000000") + b"{}\0",
        bytes.fromhex("ab000000 02000000 05000000") + json_frame(PUSH, [1]),
        frame(3, b'{"odd":1}') + json_frame(RESPONSE, 1),
    ]
    for i, s in enumerate(seeds):
        with open(os.path.join(folder, "seed%d" % i), "wb") as f:
            f.write(b"\x10" + s)


def child(runs, folder):
    import atheris

    with atheris.instrument_imports():
        import json  # noqa: F811  (its Python decoding layer gets coverage)
    from orbisk.mod.tradeapi.sdk import broker_session
    from orbisk.mod.tradeapi.sdk.broker_session import NimboSession

    decode_frames = broker_session._decode_frames
    decode_body = NimboSession.__new__(NimboSession)._decode_json_data

    @atheris.instrument_func
    def one_input(data):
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

    atheris.Setup([sys.argv[0], "-seed=%d" % SEED, "-runs=%d" % runs, "-timeout=10", "-rss_limit_mb=2048",
                   "-max_len=4096", folder], one_input)
    atheris.Fuzz()


def main(argv):
    if argv and argv[0] == "--child":
        child(int(argv[1]), argv[2])
        return 0
    runs = int(argv[0]) if argv else RUNS
    try:
        import atheris  # noqa: F401
    except ImportError:
        print("fuzz: atheris is not installed (pip install -r requirements-dev.txt)")
        return 0
    with tempfile.TemporaryDirectory() as folder:
        corpus(folder)
        started = time.monotonic()
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(runs), folder],
                              capture_output=True, text=True)
        took = time.monotonic() - started
    done = re.search(r"Done (\d+) runs", proc.stderr)
    if proc.returncode != 0 or not done:
        print("fuzz: FAILED (exit %d)" % proc.returncode)
        sys.stderr.write(proc.stderr[-4000:])
        return 1
    cov = re.findall(r"cov: (\d+)", proc.stderr)
    print("fuzz: %s inputs in %.0f s (%.0f/s), seed %d, no crash, no hang; coverage %s"
          % (done.group(1), took, int(done.group(1)) / took, SEED, cov[-1] if cov else "?"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
