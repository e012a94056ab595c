"""Payload compressors against the libraries' own one-shot functions."""
import gzip
import json

import lz4.frame
import pytest
import snappy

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
