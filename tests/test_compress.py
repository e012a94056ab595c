"""Payload compressors against the libraries' own one-shot functions."""
import gzip
import io
import inspect
import json
import os
import subprocess
import sys
import textwrap
import zlib

import lz4.frame
import pytest
import snappy

from orbisk.mod.tradeapi.sdk.common import compress
from orbisk.mod.tradeapi.sdk.common.compress import (GzipCompress, Lz4Compress, NoneCompress, SnappyCompress,
                                                     compress_facory, support_compress)
from orbisk.mod.tradeapi.sdk.common.enums import CompressType

TEXT = json.dumps([{"symbol": "IF2406", "price": 3521.4 + i, "side": "买入"} for i in range(200)],
                  ensure_ascii=False)
SAMPLES = [b"x", TEXT.encode("utf-8"), bytes(range(256)) * 40]


class Text(str):
    pass


def without_mtime(stream):
    return stream[:4] + stream[8:]


# ---------------------------------------------------------------------------
# Pass-through.

def test_none_compress():
    data = b"abc"
    assert NoneCompress.compress("abc") == b"abc"
    assert NoneCompress.compress(Text("中")) == "中".encode("utf-8")
    assert NoneCompress.compress("中", "gbk") == "中".encode("gbk")
    assert NoneCompress.compress(data=data, encoding="gbk") is data
    assert NoneCompress.compress(None) is None
    assert NoneCompress.uncompress(data) is data
    assert NoneCompress.uncompress(data, "") is data
    assert NoneCompress.uncompress(data, "utf-8") == "abc"
    assert NoneCompress.uncompress(data="中".encode("gbk"), decoding="gbk") == "中"


@pytest.mark.parametrize("fn, shown", [
    (NoneCompress.compress, "(data, encoding='utf-8')"),
    (NoneCompress.uncompress, "(data, decoding=None)"),
    (SnappyCompress.compress, "(data, encoding='utf-8')"),
    (SnappyCompress.uncompress, "(data, encoding='utf-8')"),
    (GzipCompress.uncompress, "(data, decoding=None)"),
    (Lz4Compress.compress, "(data, encoding='utf-8')"),
    (compress.compress_facory, "(compress_type)"),
])
def test_call_shapes(fn, shown):
    assert str(inspect.signature(fn)) == shown


# ---------------------------------------------------------------------------
# The three libraries, both directions.

@pytest.mark.parametrize("data", SAMPLES)
def test_snappy_is_the_raw_block_of_the_library(data):
    ours = SnappyCompress.compress(data)
    assert ours == snappy.compress(data)
    assert snappy.uncompress(ours) == data
    assert SnappyCompress.uncompress(snappy.compress(data)) == data
    assert SnappyCompress.uncompress(data=ours, encoding="gbk") == data   # never decodes
    assert SnappyCompress.compress(data=data, encoding="gbk") == ours


def test_snappy_hands_text_to_the_library():
    assert SnappyCompress.compress(TEXT) == snappy.compress(TEXT)
    assert SnappyCompress.uncompress(SnappyCompress.compress(TEXT)) == TEXT.encode("utf-8")


@pytest.mark.parametrize("empty", [b"", "", None, bytearray()])
def test_snappy_leaves_empty_input_alone(empty):
    assert SnappyCompress.compress(empty) is empty
    assert SnappyCompress.uncompress(empty) is empty


@pytest.mark.parametrize("data", SAMPLES + [b""])
def test_gzip_is_one_stream_of_the_library(data):
    ours = GzipCompress.compress(data)
    assert without_mtime(ours) == without_mtime(gzip.compress(data))     # level 9, one member
    assert gzip.decompress(ours) == data
    assert GzipCompress.uncompress(gzip.compress(data)) == data
    assert len(ours) > 0


@pytest.mark.parametrize("data", SAMPLES + [b""])
def test_lz4_is_one_frame_of_the_library(data):
    ours = Lz4Compress.compress(data)
    assert ours == lz4.frame.compress(data)
    assert lz4.frame.decompress(ours) == data
    assert Lz4Compress.uncompress(lz4.frame.compress(data)) == data
    assert len(ours) > 0


@pytest.mark.parametrize("codec, library", [(GzipCompress, gzip.decompress), (Lz4Compress, lz4.frame.decompress)])
def test_text_codecs(codec, library):
    assert library(codec.compress(TEXT)) == TEXT.encode("utf-8")
    assert library(codec.compress(TEXT, "gbk")) == TEXT.encode("gbk")
    assert library(codec.compress(data=Text(TEXT), encoding="gbk")) == TEXT.encode("gbk")
    assert codec.uncompress(codec.compress(TEXT), "utf-8") == TEXT
    assert codec.uncompress(codec.compress(TEXT)) == TEXT.encode("utf-8")
    assert codec.uncompress(data=codec.compress(TEXT, "gbk"), decoding="gbk") == TEXT
    assert codec.uncompress(codec.compress(TEXT), "") == TEXT.encode("utf-8")


@pytest.mark.parametrize("call, error", [
    (lambda: GzipCompress.uncompress(b"not gzip at all"), gzip.BadGzipFile),
    (lambda: GzipCompress.uncompress(gzip.compress(b"abc")[:-3]), EOFError),
    (lambda: Lz4Compress.uncompress(b"not an lz4 frame"), RuntimeError),
    (lambda: SnappyCompress.uncompress(b"\xff\xff\xff\xff\x0fjunk"), snappy.UncompressError),
    (lambda: GzipCompress.compress(12), TypeError),
    (lambda: GzipCompress.compress("abc", "no-such-codec"), LookupError),
    (lambda: NoneCompress.uncompress("中".encode("utf-8"), "ascii"), UnicodeDecodeError),
    (lambda: Lz4Compress.compress(data=b"x", decoding="utf-8"), TypeError),
    (lambda: SnappyCompress.uncompress(b"x", decoding="utf-8"), TypeError),
])
def test_errors_pass_out_unchanged(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# Payloads from peers: what the libraries write in every form they write it is
# read as they read it; what they refuse is refused with their own errors; what
# inflates beyond the limit is refused before it is made.

def gzip_member(data, **kwargs):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", **kwargs) as f:
        f.write(data)
    return out.getvalue()


def lz4_frame_claiming(size):
    """A valid frame header that declares `size` bytes of content, one block of
    one byte and the end mark."""
    c = lz4.frame.LZ4FrameCompressor()
    return c.begin(source_size=size) + c.compress(b"x") + b"\0\0\0\0"


BIG = bytes(range(256)) * 20000 + b"\0" * (3 << 20)      # more than one step of inflation

GZIP_FORMS = [
    gzip.compress(b""), gzip.compress(BIG, compresslevel=1), gzip_member(TEXT.encode(), filename="quote.json"),
    gzip_member(b"abc", filename="x", mtime=0) + b"\0" * 7 + gzip.compress(b"def"),   # two members, padding between
    gzip.compress(b"one") + gzip.compress(b"") + gzip.compress(b"three") + b"\0\0",
    b"",
]
LZ4_FORMS = [
    lz4.frame.compress(BIG), lz4.frame.compress(BIG, store_size=False), lz4.frame.compress(b"", store_size=False),
    lz4.frame.compress(TEXT.encode(), block_linked=False, content_checksum=True, block_checksum=True),
    lz4.frame.compress(BIG, block_size=lz4.frame.BLOCKSIZE_MAX64KB, store_size=False, compression_level=9),
    lz4.frame.compress(b"first") + lz4.frame.compress(b"second"),             # the first frame only
]


@pytest.mark.parametrize("stream", GZIP_FORMS)
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_gzip_reads_as_the_library_reads(stream, kind):
    assert GzipCompress.uncompress(kind(stream)) == gzip.decompress(stream)


@pytest.mark.parametrize("frame", LZ4_FORMS)
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_lz4_reads_as_the_library_reads(frame, kind):
    assert Lz4Compress.uncompress(kind(frame)) == lz4.frame.decompress(frame)


@pytest.mark.parametrize("data", [b"x", BIG, TEXT.encode("utf-8")])
def test_snappy_reads_as_the_library_reads(data):
    block = snappy.compress(data)
    assert SnappyCompress.uncompress(bytearray(block)) == snappy.uncompress(block) == data


def damaged_gzip():
    good = gzip.compress(b"payload " * 100)
    crc = good[:-8] + bytes([good[-8] ^ 1]) + good[-7:]
    length = good[:-4] + bytes([good[-4] ^ 1]) + good[-3:]
    return [b"\x1f", b"not gzip at all", good[:2] + b"\x07" + good[3:], good[:6], good[:-3], good[:-9],
            good + b"garbage", good[:10] + b"\xff" * 20, crc, length, b"\x1f\x8b\x08\x04" + b"\0" * 6 + b"\xff\xff"]


def damaged_lz4():
    good = lz4.frame.compress(b"payload " * 100, content_checksum=True)
    unsized = lz4.frame.compress(b"payload " * 100, store_size=False)
    return [b"not an lz4 frame", good[:5], good[:-3], unsized[:-5], good[:-2] + b"\xff\xff", good[:20]]


@pytest.mark.parametrize("codec, library, data", [(GzipCompress, gzip.decompress, d) for d in damaged_gzip()] +
                         [(Lz4Compress, lz4.frame.decompress, d) for d in damaged_lz4()])
def test_damaged_payloads_raise_what_the_library_raises(codec, library, data):
    with pytest.raises(Exception) as theirs:
        library(data)
    with pytest.raises(Exception) as ours:
        codec.uncompress(data)
    assert type(ours.value) is type(theirs.value)
    if "CRC" not in str(theirs.value):      # the text of a CRC failure differs between interpreters
        assert str(ours.value) == str(theirs.value)


@pytest.fixture
def small_limit(monkeypatch):
    monkeypatch.setattr(compress, "max_uncompressed_bytes", 1000)
    return 1000


@pytest.mark.parametrize("codec, make, error, text", [
    (SnappyCompress, snappy.compress, snappy.UncompressError, "the Snappy block declares 1001 bytes"),
    (GzipCompress, gzip.compress, gzip.BadGzipFile, "the gzip stream inflates beyond"),
    (Lz4Compress, lz4.frame.compress, RuntimeError, "the LZ4 frame declares 1001 bytes"),
    (Lz4Compress, lambda d: lz4.frame.compress(d, store_size=False), RuntimeError, "the LZ4 frame inflates beyond"),
    (GzipCompress, lambda d: gzip.compress(d[:600]) + gzip.compress(d[600:]), gzip.BadGzipFile, "inflates beyond"),
])
def test_the_limit_is_the_last_byte_allowed(small_limit, codec, make, error, text):
    assert codec.uncompress(make(b"a" * 1000)) == b"a" * 1000
    with pytest.raises(error, match=text + r".*max_uncompressed_bytes \(1000\)"):
        codec.uncompress(make(b"a" * 1001))


def test_the_limit_defaults_to_the_sessions_frame_cap(monkeypatch):
    from orbisk.mod.tradeapi.sdk.broker_session import NimboSession
    assert compress.max_uncompressed_bytes == NimboSession.max_body_bytes == 64 << 20
    monkeypatch.setattr(compress, "max_uncompressed_bytes", -1)
    with pytest.raises(ValueError, match="max_uncompressed_bytes"):
        GzipCompress.uncompress(gzip.compress(b"x"))


def test_a_frame_that_inflates_beyond_its_declared_size_is_refused_early():
    # The library itself grows its output past a size the frame declares.
    c = lz4.frame.LZ4FrameCompressor()
    real = c.begin(source_size=4 << 20) + c.compress(bytes(4 << 20)) + c.flush()
    lying = lz4_frame_claiming(10)[:15]
    with pytest.raises(RuntimeError):
        lz4.frame.decompress(lying + real[15:])      # the header checksum no longer holds: the library refuses
    header = bytearray(real[:15])
    header[6:14] = (10).to_bytes(8, "little")
    header[14] = lz4_frame_claiming(10)[14]           # the checksum of the same descriptor
    with pytest.raises(RuntimeError, match="frameSize_wrong"):
        Lz4Compress.uncompress(bytes(header) + real[15:])


HOSTILE = """
import gzip, json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
from orbisk.mod.tradeapi.sdk.common.compress import GzipCompress, Lz4Compress, SnappyCompress
payload = open(sys.argv[1], "rb").read()
codec = {"snappy": SnappyCompress, "gzip": GzipCompress, "lz4": Lz4Compress}[sys.argv[2]]
try:
    codec.uncompress(payload)
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def gzip_bomb(size, level=1):
    co = zlib.compressobj(level, zlib.DEFLATED, 31)
    chunk = bytes(16 << 20)
    return b"".join([co.compress(chunk) for _ in range(size // len(chunk))] + [co.flush()])


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bombs")
    member = gzip.compress(bytes(16 << 20), compresslevel=9)
    made = {
        "snappy-4GiB": (b"\xff\xff\xff\xff\x0f" + b"\x00\x01\x02\x03" * 2 + b"\xfe\xff", "snappy"),
        "snappy-1GiB": (b"\x80\x80\x80\x80\x04" + b"\x00\x00" + b"\xfe\x01\x00" * 200, "snappy"),
        "lz4-2^40": (lz4_frame_claiming(1 << 40), "lz4"),
        "gzip-256MiB-member": (gzip_bomb(256 << 20), "gzip"),
        "gzip-1GiB-in-members": (member * 64, "gzip"),
    }
    paths = {}
    for name, (data, codec) in made.items():
        path = folder / name
        path.write_bytes(data)
        paths[name] = (str(path), codec, len(data))
    return paths


@pytest.mark.parametrize("name, error, text", [
    ("snappy-4GiB", "UncompressError", "the Snappy block declares 4294967295 bytes"),
    ("snappy-1GiB", "UncompressError", "the Snappy block declares 1073741824 bytes"),
    ("lz4-2^40", "RuntimeError", "the LZ4 frame declares 1099511627776 bytes"),
    ("gzip-256MiB-member", "BadGzipFile", "the gzip stream inflates beyond"),
    ("gzip-1GiB-in-members", "BadGzipFile", "the gzip stream inflates beyond"),
])
def test_hostile_payloads_under_a_memory_limit(bombs, tmp_path, name, error, text):
    path, codec, size = bombs[name]
    proc = subprocess.run([sys.executable, "-c", HOSTILE, path, codec], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, HOME=str(tmp_path)))
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    kind, message = json.loads(proc.stdout)
    assert kind == error and message.startswith(text) and "max_uncompressed_bytes (67108864)" in message
    if name.startswith(("snappy-4", "lz4")):
        assert size in (15, 19)


# ---------------------------------------------------------------------------
# The table.

def test_table_and_factory():
    assert list(support_compress.items()) == [
        (CompressType.Normal, NoneCompress), (CompressType.Snappy, SnappyCompress),
        (CompressType.Zip, GzipCompress), (CompressType.LZ, Lz4Compress)]
    for kind, codec in support_compress.items():
        assert compress_facory(kind) is codec
        assert compress_facory(compress_type=kind) is codec
    with pytest.raises(KeyError):
        compress_facory("Snappy")


def test_classes_and_documentation():
    assert issubclass(SnappyCompress, NoneCompress)
    assert not issubclass(GzipCompress, NoneCompress) and not issubclass(Lz4Compress, NoneCompress)
    first = {c: c.__doc__.strip().splitlines()[0] for c in (NoneCompress, SnappyCompress, GzipCompress, Lz4Compress)}
    assert first == {NoneCompress: "Abstract base class for data compress.",
                     SnappyCompress: "Abstract base class for snappy compress.",
                     GzipCompress: "Abstract base class for data compress.",
                     Lz4Compress: "Abstract base class for data compress."}
    assert "pip install" in SnappyCompress.__doc__ and "pip install" in Lz4Compress.__doc__


BLOCKED = """
import json, sys
for name in %r:
    sys.modules[name] = None
from orbisk.mod.tradeapi.sdk.common import compress
print(json.dumps({"kinds": [k.name for k in compress.support_compress],
                  "classes": sorted(n for n in dir(compress) if n.endswith("Compress"))}))
"""


@pytest.mark.parametrize("blocked, kinds, classes", [
    (["snappy"], ["Normal", "Zip", "LZ"], ["GzipCompress", "Lz4Compress", "NoneCompress"]),
    (["gzip"], ["Normal", "Snappy", "LZ"], ["Lz4Compress", "NoneCompress", "SnappyCompress"]),
    (["lz4.frame"], ["Normal", "Snappy", "Zip"], ["GzipCompress", "NoneCompress", "SnappyCompress"]),
    (["snappy", "gzip", "lz4", "lz4.frame"], ["Normal"], ["NoneCompress"]),
])
def test_a_missing_library_drops_its_kind_only(run_fresh, tmp_path, blocked, kinds, classes):
    assert run_fresh(BLOCKED % (blocked,), tmp_path) == {"kinds": kinds, "classes": classes}


def test_other_failures_of_a_library_fail_the_import(run_fresh, tmp_path):
    (tmp_path / "snappy.py").write_text("raise RuntimeError('broken snappy build')\n")
    code = """
    import json, sys
    sys.path.insert(0, %r)
    try:
        from orbisk.mod.tradeapi.sdk.common import compress
    except RuntimeError as exc:
        print(json.dumps(str(exc)))
    """ % str(tmp_path)
    assert run_fresh(code, tmp_path) == "broken snappy build"
