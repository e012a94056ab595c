"""Fuzzes the payload decompressors (gzip, LZ4 frame, Snappy) against the
libraries' own one-call functions.

The first byte of an input picks the codec; the rest is the payload.  Whatever
the library decompresses within the limit, ours gives byte for byte; what the
library refuses, ours refuses with an error of the same type; what inflates
beyond the limit (set low here) ours refuses with the limit's error.

    python fuzz/payload_codecs.py [runs]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness  # noqa: E402

LIMIT = 1 << 16


def seeds():
    import gzip
    import lz4.frame
    import snappy
    text = b'{"symbol": "IF2406", "price": 3521.4, "side": "buy"}' * 20
    out = []
    for codec, make in ((0, gzip.compress), (1, lz4.frame.compress), (2, snappy.compress)):
        for data in (b"", b"x", text, bytes(LIMIT + 10)):
            if codec == 2 and not data:
                continue
            payload = make(data)
            if len(payload) < _harness.MAX_LEN:
                out.append(bytes([codec]) + payload)
    out.append(b"\x00" + gzip.compress(b"ab") + b"\0\0" + gzip.compress(b"cd"))
    out.append(b"\x01" + lz4.frame.compress(text, store_size=False, block_checksum=True))
    return out


_state = []


def _snappy_head(block):
    """The length a Snappy block declares (0 when the head is malformed: short,
    longer than five bytes, or 2^32 and above)."""
    value = 0
    for i, byte in enumerate(block[:5]):
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value if value < 1 << 32 else 0
    return 0


def one_input(data):
    if not _state:
        import gzip
        import lz4.frame
        import snappy
        from orbisk.mod.tradeapi.sdk.common import compress
        compress.max_uncompressed_bytes = LIMIT
        _state.extend([[(compress.GzipCompress, gzip.decompress), (compress.Lz4Compress, lz4.frame.decompress),
                        (compress.SnappyCompress, snappy.uncompress)]])
    if not data:
        return
    codec, library = _state[0][data[0] % 3]
    payload = data[1:]
    if not payload and codec is _state[0][2][0]:
        return                                   # Snappy hands empty data back untouched
    if codec is _state[0][2][0] and _snappy_head(payload) > 16 * LIMIT:
        expected = None                          # the library would allocate all it claims
    else:
        try:
            expected = library(payload)
        except Exception as e:   # noqa: BLE001 - any refusal of the library
            expected = e
    try:
        got = codec.uncompress(payload)
    except Exception as e:   # noqa: BLE001
        if expected is None or "max_uncompressed_bytes" in str(e):
            if expected is None and "max_uncompressed_bytes" not in str(e):
                raise AssertionError("a Snappy block claiming more than the limit: %r" % e)
            if isinstance(expected, bytes) and len(expected) <= LIMIT:
                raise AssertionError("refused %d bytes that the library gives" % len(expected))
            return
        if not isinstance(expected, Exception) or type(e) is not type(expected):
            raise AssertionError("the library gives %r, ours raises %r" % (expected, e))
        return
    if expected is None:
        raise AssertionError("a Snappy block claiming more than the limit gave %d bytes" % len(got))
    if isinstance(expected, Exception):
        if len(got) > LIMIT:
            raise AssertionError("gave %d bytes, over the limit" % len(got))
        # Frames the library refuses only past a size it allocated may end
        # earlier here; anything else must agree.
        raise AssertionError("the library raises %r, ours gives %d bytes" % (expected, len(got)))
    if got != expected:
        raise AssertionError("ours differs from the library's")


if __name__ == "__main__":
    sys.exit(_harness.main(__file__, seeds, one_input))
