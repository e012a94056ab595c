"""Payload ciphers and compressors against a plain-Python rendering making the
same library calls: DES and Base64 on 100-byte payloads under a cached key, and
each compressor's round trip on 1 KiB and 64 KiB of JSON text."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _py_payload_codecs as py  # noqa: E402
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.tradeapi.sdk.common import compress as ours_compress  # noqa: E402
from orbisk.mod.tradeapi.sdk.common import encryption as ours  # noqa: E402

KEY = "%^&31Kqw"


def json_text(size):
    rows, i = [], 0
    while len(json.dumps(rows, ensure_ascii=False)) < size:
        rows.append({"order_no": "%08d" % i, "symbol": "rb2410", "price": 3521.0 + i % 17, "volume": i % 9 + 1,
                     "side": "买入" if i % 2 else "卖出", "time": "09:%02d:%02d" % (i // 60 % 60, i % 60)})
        i += 1
    return json.dumps(rows, ensure_ascii=False)[:size]


def compare(measure, ours_fn, theirs_fn, number):
    assert ours_fn() == theirs_fn(), measure
    t_ours, t_theirs = interleaved([ours_fn, theirs_fn], repeat=7, number=number)
    row(measure, t_ours, t_theirs)


def main():
    payload = bytes(range(100))
    cipher = ours.EncryptionDesBase64.encode(payload, KEY)
    py.EncryptionDesBase64.encode(payload, KEY)     # both caches hold the key
    compare("DES encode, 100 B", lambda: ours.EncryptionDesBase64.encode(payload, KEY),
            lambda: py.EncryptionDesBase64.encode(payload, KEY), 3000)
    compare("DES decode, 100 B", lambda: ours.EncryptionDesBase64.decode(cipher, KEY),
            lambda: py.EncryptionDesBase64.decode(cipher, KEY), 3000)
    text64 = ours.EncryptionBase64.encode(payload)
    compare("Base64 encode, 100 B", lambda: ours.EncryptionBase64.encode(payload),
            lambda: py.EncryptionBase64.encode(payload), 20000)
    compare("Base64 decode, 100 B", lambda: ours.EncryptionBase64.decode(text64),
            lambda: py.EncryptionBase64.decode(text64), 20000)

    for size, label, number in ((1024, "1 KiB", 1000), (64 * 1024, "64 KiB", 20)):
        text = json_text(size)
        for name, decoding in (("Snappy", None), ("Gzip", "utf-8"), ("Lz4", "utf-8")):
            mine = getattr(ours_compress, name + "Compress")
            theirs = getattr(py, name + "Compress")
            if decoding:
                fns = (lambda c=mine: c.uncompress(c.compress(text), decoding),
                       lambda c=theirs: c.uncompress(c.compress(text), decoding))
            else:
                fns = (lambda c=mine: c.uncompress(c.compress(text)), lambda c=theirs: c.uncompress(c.compress(text)))
            compare("%s round trip, %s JSON" % (name, label), fns[0], fns[1], number)


if __name__ == "__main__":
    main()
