"""Writes the seed corpora of the native fuzz targets (fuzz/native/corpus/<target>/)
from the real libraries: chunk files written by bcolz, LZ4 blocks and frames,
MessagePack, gzip and Snappy payloads, first-format feather files by pyarrow,
and the quote services' replies and values as the tests build them.  Each seed
starts with the choices its target reads first (see the target's source).  The
corpora are kept in the tree; run this again only to change them:

    .venv/bin/python fuzz/native/make_seeds.py
"""
import gzip
import io
import os
import shutil
import struct
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return bytes([v & 0xFF])


def le(v, n):
    return (v % (1 << (8 * n))).to_bytes(n, "little")


def chunk_files():
    """Chunk 0 of columns bcolz writes: several element types, codecs and shuffles."""
    import bcolz
    import numpy as np
    rng = np.random.default_rng(5)
    times = (1_262_304_000 + np.cumsum(rng.integers(1, 4, 300)) * 86400) * 10**9
    columns = {
        "i8-ns": times.astype("int64"),
        "f8-times": times.astype("float64"),
        "i4": np.arange(300, dtype="int32") * 7,
        "f4": np.linspace(0, 1, 300, dtype="float32"),
        "f8-rows": np.round(rng.random((100, 3)) * 100, 2),
        "f8-noise": rng.random(200),
        "u1": (np.arange(500) % 7).astype("uint8"),
    }
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, values in columns.items():
            for cname, shuffle in (("lz4", 1), ("lz4", 0), ("lz4", 2), ("blosclz", 1), ("zlib", 1)):
                if cname != "lz4" and name not in ("i8-ns", "f8-rows"):
                    continue
                path = os.path.join(tmp, "%s-%s-%d" % (name, cname, shuffle))
                chunklen = 128 if values.ndim == 1 else 64
                bcolz.carray(values, rootdir=path, mode="w", chunklen=chunklen,
                             cparams=bcolz.cparams(clevel=5, shuffle=shuffle, cname=cname)).flush()
                with open(os.path.join(path, "data", "__0.blp"), "rb") as f:
                    out["%s-%s-%d" % (name, cname, shuffle)] = f.read()
    return out


def seeds_column_chunk():
    head = le(1000, 8) + le(8, 8) + le(1000, 8) + u8(1)       # a layout; nbytes its product
    head += u8(8) + le(16, 2) + bytes(range(16))               # an unshuffle of 16 bytes
    head += u8(1) + u8(1) + le(0, 4) + u8(0) + le(3, 4)        # the file's own nbytes and typesize
    return {name: head + data for name, data in chunk_files().items()}


def seeds_lz4_block():
    import lz4.block
    plains = [b"", b"x", b"abcdefgh" * 40, bytes(1000), b"price,volume,open,close\n" * 30,
              bytes(range(256)) * 3, b"0123456789" * 7 + b"tail!"]
    out = {}
    for i, plain in enumerate(plains):
        block = lz4.block.compress(plain, store_size=False)
        out["block-%d" % i] = le(len(plain), 4) + u8(min(len(plain), 64)) + block
    return out


def seeds_column_search():
    import numpy as np
    times = (1_609_891_200 + np.arange(100) // 2 * 86400) * 10**9   # each day twice
    out = {}
    # kind 'i', itemsize 8, one column; right; a signed key 1 ns before a time; 16 rows a chunk; shuffled
    out["int64-ns"] = u8(0) + u8(3) + u8(0) + u8(1) + u8(1) + le(int(times[40]) - 1, 8) + u8(15) + u8(1) \
        + times.astype("<i8").tobytes()
    # kind 'f', 8 bytes, three columns; left; a double key; 8 rows a chunk
    rows = np.zeros((60, 3))
    rows[:, 0] = times[:60].astype("float64")
    rows[-3:, 0] = np.nan
    out["float64-rows"] = u8(5) + u8(1) + u8(2) + u8(0) + u8(4) + struct.pack("<d", float(times[30])) + u8(7) \
        + u8(1) + rows.astype("<f8").tobytes()
    # kind 'u', 8 bytes; an integer key past 64 bits
    out["uint64-above"] = u8(1) + u8(3) + u8(0) + u8(1) + u8(3) + le(1, 8) + u8(0) + u8(9) + u8(0) \
        + (np.arange(40, dtype="<u8") * (2**58)).tobytes()
    # kind 'i', 2 bytes; a float key
    out["int16-real"] = u8(0) + u8(1) + u8(0) + u8(0) + u8(4) + struct.pack("<d", 7.5) + u8(5) + u8(0) \
        + (np.arange(-20, 20, dtype="<i2") // 2).tobytes()
    return out


def seeds_msgpack_cost():
    import msgpack
    values = [None, True, -1, -6, -32, -100, 256, 257, 2**31, 2**63, -2**62, 1.5, "", "a", "abc", "中文行情",
              "é", "😀", b"", b"x", b"xyz", [1, [2, [3]]], {"k": [1, 2], "m": {"x": None}}, list(range(-40, 300)),
              {"a" * 40: b"b" * 40}, [{"open": 1.5, "close": 2.5, "code": "600000.XSHG"}] * 5,
              {str(i): i for i in range(30)}, msgpack.ExtType(5, b"xyz"), msgpack.Timestamp(1, 2),
              msgpack.Timestamp(2**40, 999)]
    head = le(300, 2) + u8(1) + le(0xFFFFFFFF, 4)   # the reply's size as the bound, depth 1024, no limit
    out = {"value-%02d" % i: head + msgpack.packb(v, use_bin_type=True) for i, v in enumerate(values)}
    out["one-byte-ints"] = head + b"\xdc" + (200).to_bytes(2, "big") + b"\xe0" * 200
    out["nil-bomb"] = head + b"\xdd" + (1000).to_bytes(4, "big") + b"\xc0" * 10
    return out


def frame(begin, kind, body):
    return struct.pack("<4sII", begin, kind, len(body)) + body + b"\0"


def seeds_terminal_frames():
    begin = b"TBGN"
    stream = frame(begin, 1, b'{"cmd":"login"}') + frame(begin, 2, b"ok\0\0") + frame(begin, 4, b"") \
        + frame(begin, 9, b"unknown") + b"JUNKJUNKJUNK" + frame(begin, 2, "中文".encode("gbk"))
    head = u8(4) + begin + u8(0) + u8(3) + u8(5) + u8(17) + u8(40) + u8(2)
    return {"stream": head + stream,
            "oversized": u8(4) + begin + u8(1) + u8(20) + u8(0) + u8(1) + frame(begin, 1, b"x" * 30),
            "cut-everywhere": u8(2) + b"TB" + u8(0) + u8(8) + bytes([1, 2, 3, 5, 8, 13, 21, 34]) + u8(1) + stream}


def seeds_payload_codec():
    import lz4.frame
    import snappy
    plain = b"payload " * 50
    head = le(0x0242AC110002, 8) + u8(7)
    buf = io.BytesIO()
    with gzip.GzipFile(filename="body.json", mode="wb", fileobj=buf, mtime=0) as f:
        f.write(plain)
    crafted = b"\x1f\x8b\x08\x1e" + bytes(6) + b"\x03\x00abc" + b"name\0" + b"note\0" + b"\x00\x00"
    return {"snappy": head + snappy.compress(plain),
            "lz4-frame": head + lz4.frame.compress(plain, store_size=True),
            "lz4-frame-unsized": head + lz4.frame.compress(plain, store_size=False),
            "gzip-named": head + buf.getvalue(),
            "gzip-all-fields": head + crafted + zlib.compress(plain)[2:],
            "padded": head + plain[:13] + bytes([3, 3, 3])}


def seeds_quote_values():
    head = le(2519, 8) + u8(12) + u8(25) + u8(18) + u8(34) + u8(0) + le(125348766, 4)  # 2019-08-21 14:30
    out = {}
    for i, (number, digits, decimal) in enumerate([("3.14", "20210104", "3102101030"), ("-1.5e-3", "0111011110001010101110011110", "2908211430"),
                                                   ("12345678901234567890.5", "0b1011", "-10101230"),
                                                   ("1e308", "99991231", "中文01041430"), (".5", "", "0104")]):
        out["values-%d" % i] = head + u8(len(number)) + number.encode() + u8(len(digits)) + digits.encode() \
            + decimal.encode()
    return out


def seeds_text_number():
    head = u8(ord(".")) + u8(3) + le(0x4E2D, 4) + le(2**53 + 1, 8) + le(3, 8) + struct.pack("<d", 2.0**53) + u8(0) \
        + le(1_609_752_600 * 10**9, 8)
    texts = ["2021-01-04 09:30:00", "20210104", "5m", "1.2.3", "600000.XSHG", "中文行情".encode("gb2312"),
             "1677-09-21 00:12:43", "2261-12-31 23:59:59", "120m"]
    return {"text-%d" % i: head + (t if isinstance(t, bytes) else t.encode()) for i, t in enumerate(texts)}


def seeds_json_lines():
    logs = ['{"time": "2021-01-04 09:31:00", "symbol": "000001.XSHE", "amount": 100}\n'
            '{"time": "2021-01-04 09:32:00", "symbol": "600000.XSHG", "amount": -100, "price": 10.5}\n',
            '[1, 2]\r\n"x"\r{"a": {"b": [null, true, false, NaN, -Infinity]}}\n',
            '{"a": "\\u4e2d\\"}\n{"b": 1}, 2\n']
    return {"log-%d" % i: u8(3) + log.encode() for i, log in enumerate(logs)}


def seeds_gbk_json():
    docs = ['{"名称": "平安银行", "x": [1, -2.5e3, null, true, false, NaN, Infinity, -Infinity]}',
            '[{"code": "000001", "price": 10.55, "text": "\\u4e2d\\ud83d\\ude00\\n"}]', '"\\u9f99"', '0', '{}']
    return {"doc-%d" % i: d.encode("gbk") for i, d in enumerate(docs)}


def seeds_quote_xml():
    record = [("5", "平安银行"), ("1", "2908211430"), ("7", "10.1"), ("8", "10.9"), ("9", "9.9"),
              ("11", "10.5"), ("13", "1200"), ("19", "1.2e4")]
    def doc(records, code='Code="SZ000001"', extra=""):
        parts = ['<?xml version="1.0" encoding="gb2312"?>', "<Quote><Source>行情中心</Source>", extra,
                 "<DataResult><CodeIndex %s>" % code]
        for rec in records:
            parts.append("<Record>" + "".join('<Item Id="%s"><Value>%s</Value></Item>' % kv for kv in rec)
                         + "</Record>")
        parts.append("</CodeIndex></DataResult></Quote>")
        return "".join(parts).encode("utf-8")
    head = u8(2) + bytes([1, 0, 1, 0, 1, 1]) + bytes([0, 0, 0, 0, 0, 0, 0, 0])
    daily = [[("1", "20210104"), ("11", "10.5"), ("13", "1200")], [("1", "20210105"), ("11", "x"), ("13", "1300")]]
    return {"minute": head + doc([record, record]),
            "daily": u8(1) + bytes([0, 0, 1, 0, 0, 0]) + bytes(8) + doc(daily),
            "mixed": head + doc([record], extra="<DataResult/>").replace(b"<Value>10.9</Value>",
                                                                         b"<Value>10.9<b/>tail</Value><Value>2</Value>"),
            "entities": head + doc([record]).replace(b"10.1", b"1&#48;.1&amp;")}


def seeds_feather_v1():
    import numpy as np
    import pandas as pd
    import warnings
    import pyarrow.feather as feather
    warnings.simplefilter("ignore", DeprecationWarning)  # the first format is what the cache must still read
    frames = [pd.DataFrame({"x": np.arange(5, dtype="int64"), "y": np.linspace(0, 1, 5)}),
              pd.DataFrame({"code": ["600000.XSHG", None, "000001.XSHE"], "n": [1.5, np.nan, 3.0]}),
              pd.DataFrame({"t": pd.to_datetime(["2020-01-02", "2021-03-04"]), "b": [True, False],
                            "c": pd.Categorical(["a", "b"])})]
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for i, df in enumerate(frames):
            path = os.path.join(tmp, "f")
            feather.write_feather(df, path, version=1)
            with open(path, "rb") as f:
                out["frame-%d" % i] = f.read()
    return out


def main():
    makers = {name[len("seeds_"):]: fn for name, fn in globals().items() if name.startswith("seeds_")}
    for target, make in sorted(makers.items()):
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in sorted(make().items()):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(os.listdir(folder))))


if __name__ == "__main__":
    sys.exit(main())
