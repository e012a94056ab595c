"""Payload ciphers against PyCryptodome, the standard Base64 codec and a
published DES vector."""
import base64
import binascii
import functools
import inspect

import pytest
from Crypto.Cipher import DES, PKCS1_v1_5
from Crypto.PublicKey import RSA

from orbisk.mod.tradeapi.sdk.common import encryption
from orbisk.mod.tradeapi.sdk.common.encryption import (EncryptionBase64, EncryptionDesBase64, EncryptionNormal,
                                                       EncryptionRsaBase64, encryption_factory, support_encryption)
from orbisk.mod.tradeapi.sdk.common.enums import EncryptionType
from together import run_together

KEY = "%^&31Kqw"


def reference_des(data, key):
    pad = 8 - len(data) % 8
    return base64.b64encode(DES.new(key.encode("utf-8"), DES.MODE_ECB).encrypt(data + bytes([pad]) * pad))


@pytest.fixture
def fresh_stores(monkeypatch):
    """Both key caches empty for the test, the module's own restored after it."""
    monkeypatch.setattr(EncryptionDesBase64, "key_store", {})
    monkeypatch.setattr(EncryptionRsaBase64, "key_store", {})


@pytest.fixture(scope="module")
def rsa_key():
    key = RSA.generate(1024)
    return key.export_key().decode("ascii"), key.publickey().export_key().decode("ascii")


# ---------------------------------------------------------------------------
# DES with PKCS#5, Base64 on the wire.

def test_des_published_vector():
    # Under the key 01 x 8 the block 80 00 .. 00 enciphers to 95 F8 A5 E5 DD 31 D9 00.
    out = base64.b64decode(EncryptionDesBase64.encode(bytes.fromhex("8000000000000000"), "\x01" * 8))
    assert out[:8] == bytes.fromhex("95F8A5E5DD31D900")
    assert len(out) == 16      # a whole block of padding follows


@pytest.mark.parametrize("n", range(18))
def test_des_matches_pycryptodome_and_round_trips(n):
    data = bytes((i * 37 + 200) % 256 for i in range(n))
    out = EncryptionDesBase64.encode(data, KEY)
    assert isinstance(out, bytes) and out == reference_des(data, KEY)
    assert EncryptionDesBase64.decode(out, KEY) == data
    assert EncryptionDesBase64.decode(out.decode("ascii"), KEY) == data


@pytest.mark.parametrize("n, chars", [(0, 12), (7, 12), (8, 24)])
def test_des_output_length(n, chars):
    assert len(EncryptionDesBase64.encode(b"x" * n, KEY)) == chars


@pytest.mark.parametrize("empty", ["", None, b""])
def test_des_decode_of_nothing_returns_it_and_builds_no_cipher(empty, fresh_stores):
    # A byte-string key would fail as soon as a cipher were built.
    assert EncryptionDesBase64.decode(empty, b"not text") is empty
    assert EncryptionDesBase64.decode(code=empty, token=KEY) is empty
    assert EncryptionDesBase64.key_store == {}


@pytest.mark.parametrize("plain", [b"abcdefg\x00", b"abcdefg\x09", b"abcdefg\xff"])
def test_des_pad_count_zero_or_beyond_the_data_leaves_nothing(plain):
    cipher = base64.b64encode(DES.new(KEY.encode(), DES.MODE_ECB).encrypt(plain))
    assert EncryptionDesBase64.decode(cipher, KEY) == b""


def test_des_pad_bytes_are_not_compared():
    cipher = base64.b64encode(DES.new(KEY.encode(), DES.MODE_ECB).encrypt(b"abcdefz\x02"))
    assert EncryptionDesBase64.decode(cipher, KEY) == b"abcdef"


@pytest.mark.parametrize("call, error", [
    (lambda: EncryptionDesBase64.encode("text", KEY), TypeError),
    (lambda: EncryptionDesBase64.encode(b"abc", b"bytekey8"), AttributeError),
    (lambda: EncryptionDesBase64.decode(b"AAAAAAAAAAA=", b"bytekey8"), AttributeError),
    (lambda: EncryptionDesBase64.encode(b"abc", "short"), ValueError),
    (lambda: EncryptionDesBase64.decode(base64.b64encode(b"123456789"), KEY), ValueError),
    (lambda: EncryptionDesBase64.decode(b"AAAAA", KEY), binascii.Error),
])
def test_des_errors_reach_the_caller(call, error, fresh_stores):
    with pytest.raises(error):
        call()
    assert list(EncryptionDesBase64.key_store) in ([], [KEY])
    assert "short" not in EncryptionDesBase64.key_store


def test_des_key_cache_builds_each_key_once(fresh_stores):
    EncryptionDesBase64.encode(b"a", KEY)
    cipher = EncryptionDesBase64.key_store[KEY]
    EncryptionDesBase64.decode(EncryptionDesBase64.encode(b"b", KEY), KEY)
    EncryptionDesBase64.encode(b"c", "otherkey")
    assert list(EncryptionDesBase64.key_store) == [KEY, "otherkey"]
    assert EncryptionDesBase64.key_store[KEY] is cipher
    assert EncryptionRsaBase64.key_store == {}


def test_des_class_attributes():
    assert EncryptionDesBase64._block_size == DES.block_size == 8
    lines = [line.strip() for line in EncryptionDesBase64.__doc__.strip().splitlines()]
    assert lines == ["des ecb加密", "padding: PKCS5"]
    assert EncryptionDesBase64.key_store is not EncryptionRsaBase64.key_store


def test_des_threads_meeting_new_keys(fresh_stores):
    keys = ["key%05d" % i for i in range(16)]
    results = {}

    def work(key):
        for _ in range(50):
            results[key] = EncryptionDesBase64.encode(key.encode(), key)

    run_together(*[functools.partial(work, k) for k in keys for _ in range(2)])
    assert results == {k: reference_des(k.encode(), k) for k in keys}


# ---------------------------------------------------------------------------
# RSA with PKCS#1 v1.5, Base64 on the wire.

def test_rsa_both_ways_with_pycryptodome(rsa_key, fresh_stores):
    private, public = rsa_key
    ours = EncryptionRsaBase64.encode(b"auth-secret", public)
    assert isinstance(ours, bytes) and len(base64.b64decode(ours)) == 128
    theirs = PKCS1_v1_5.new(RSA.import_key(private)).decrypt(base64.b64decode(ours), None)
    assert theirs == b"auth-secret"
    assert EncryptionRsaBase64.encode(b"auth-secret", public) != ours      # random padding
    back = base64.b64encode(PKCS1_v1_5.new(RSA.import_key(public)).encrypt(b"\x00\xffreply"))
    assert EncryptionRsaBase64.decode(back, private) == b"\x00\xffreply"
    assert EncryptionRsaBase64.decode(back.decode("ascii"), private) == b"\x00\xffreply"
    assert EncryptionRsaBase64.decode(data=back, pri_key=private) == b"\x00\xffreply"
    assert EncryptionRsaBase64.encode(data=b"x", pub_key=public)


def test_rsa_bad_padding_gives_error_text(rsa_key):
    private, _ = rsa_key
    key = RSA.import_key(private)
    forged = pow(12345, key.e, key.n).to_bytes(128, "big")   # deciphers to 00 .. 30 39: no 00 02 head
    assert EncryptionRsaBase64.decode(base64.b64encode(forged), private) == "ERROR"


@pytest.mark.parametrize("call", [
    lambda private, public: EncryptionRsaBase64.encode(b"x" * 118, public),          # over 128 - 11 bytes
    lambda private, public: EncryptionRsaBase64.decode(base64.b64encode(b"x" * 64), private),
    lambda private, public: EncryptionRsaBase64.encode(b"x", "not a key"),
])
def test_rsa_errors_reach_the_caller(call, rsa_key, fresh_stores):
    with pytest.raises(ValueError):
        call(*rsa_key)
    assert "not a key" not in EncryptionRsaBase64.key_store


def test_rsa_key_cache_by_key_as_passed(rsa_key, fresh_stores):
    private, public = rsa_key
    EncryptionRsaBase64.encode(b"a", public)
    cipher = EncryptionRsaBase64.key_store[public]
    EncryptionRsaBase64.encode(b"b", public)
    assert list(EncryptionRsaBase64.key_store) == [public]
    assert EncryptionRsaBase64.key_store[public] is cipher
    EncryptionRsaBase64.encode(b"c", public.encode("ascii"))
    EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"d", public), private)
    assert list(EncryptionRsaBase64.key_store) == [public, public.encode("ascii"), private]
    assert EncryptionDesBase64.key_store == {}


# ---------------------------------------------------------------------------
# Identity and Base64.

def test_normal_returns_its_argument():
    value = object()
    assert EncryptionNormal.encode(value) is value
    assert EncryptionNormal.decode(value, "key", 3) is value
    assert EncryptionNormal.encode(s="text") == "text"


@pytest.mark.parametrize("data", [b"", b"f", b"fo", b"foo", bytes(range(256)), bytearray(b"ba")])
def test_base64_encode_is_the_standard_codec(data):
    assert EncryptionBase64.encode(data) == base64.b64encode(data)
    assert EncryptionBase64.encode(data, "ignored key") == base64.b64encode(data)
    assert EncryptionBase64.decode(base64.b64encode(data)) == bytes(data)


@pytest.mark.parametrize("text, plain", [
    ("YWJj", b"abc"), (b"YW Jj\n", b"abc"), ("Y!W*J\tj", b"abc"), (b"", b""), ("5Lit", "中".encode()),
])
def test_base64_decode_drops_foreign_characters(text, plain):
    assert EncryptionBase64.decode(text) == plain
    assert EncryptionBase64.decode(s=text) == plain


@pytest.mark.parametrize("call, error", [
    (lambda: EncryptionBase64.encode("text"), TypeError),
    (lambda: EncryptionBase64.decode(b"YWJ"), binascii.Error),
    (lambda: EncryptionBase64.decode("中文"), ValueError),
    (lambda: EncryptionBase64.encode(data=b"x"), TypeError),
    (lambda: EncryptionDesBase64.encode(b"x", key=KEY), TypeError),
])
def test_base64_and_argument_errors(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# The table.

def test_table_and_factory():
    assert list(support_encryption.items()) == [
        (EncryptionType.Normal, EncryptionNormal), (EncryptionType.Base64, EncryptionBase64),
        (EncryptionType.RsaBase64, EncryptionRsaBase64), (EncryptionType.DesBase64, EncryptionDesBase64)]
    for member, cls in support_encryption.items():
        assert encryption_factory(member) is cls
        assert encryption_factory(encryption_type=member) is cls
    with pytest.raises(KeyError):
        encryption_factory("DesBase64")
    # One calling shape: the data first, then the key, which the first two ignore.
    shapes = [(str(inspect.signature(c.encode)), str(inspect.signature(c.decode))) for c in support_encryption.values()]
    assert shapes == [
        ("(s, *args)", "(s, *args)"), ("(s, *args)", "(s, *args)"), ("(data, pub_key)", "(data, pri_key)"),
        ("(code, token)", "(code, token)")]
    assert str(inspect.signature(encryption_factory)) == "(encryption_type)"
    assert encryption.rsa is RSA
