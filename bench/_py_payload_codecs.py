"""Plain-Python rendering of the payload ciphers and compressors, for the
benchmark: the same library calls, written as a Python programmer would."""
import base64
import gzip

import lz4.frame
import snappy
from Crypto.Cipher import DES, PKCS1_v1_5
from Crypto.PublicKey import RSA


class EncryptionBase64(object):
    @staticmethod
    def decode(s, *args):
        return base64.b64decode(s)

    @staticmethod
    def encode(s, *args):
        return base64.b64encode(s)


class EncryptionRsaBase64:
    key_store = {}

    @classmethod
    def _cipher(cls, key):
        if key not in cls.key_store:
            cls.key_store[key] = PKCS1_v1_5.new(RSA.importKey(key))
        return cls.key_store[key]

    @classmethod
    def encode(cls, data, pub_key):
        return base64.b64encode(cls._cipher(pub_key).encrypt(data))

    @classmethod
    def decode(cls, data, pri_key):
        return cls._cipher(pri_key).decrypt(base64.b64decode(data), "ERROR")


class EncryptionDesBase64:
    key_store = {}
    _block_size = DES.block_size

    @classmethod
    def _cipher(cls, token):
        if token not in cls.key_store:
            cls.key_store[token] = DES.new(token.encode("utf-8"), DES.MODE_ECB)
        return cls.key_store[token]

    @classmethod
    def encode(cls, code, token):
        cipher = cls._cipher(token)
        pad = cls._block_size - len(code) % cls._block_size
        return base64.b64encode(cipher.encrypt(code + pad * chr(pad).encode("utf-8")))

    @classmethod
    def decode(cls, code, token):
        if not code:
            return code
        data = cls._cipher(token).decrypt(base64.b64decode(code))
        return data[:-data[-1]]


class SnappyCompress(object):
    @classmethod
    def compress(cls, data, encoding="utf-8"):
        if not data:
            return data
        return snappy.compress(data)

    @classmethod
    def uncompress(cls, data, encoding="utf-8"):
        if not data:
            return data
        return snappy.uncompress(data)


class GzipCompress(object):
    @classmethod
    def compress(cls, data, encoding="utf-8"):
        if isinstance(data, str):
            data = data.encode(encoding)
        return gzip.compress(data)

    @classmethod
    def uncompress(cls, data, decoding=None):
        data = gzip.decompress(data)
        return data.decode(decoding) if decoding else data


class Lz4Compress(object):
    @classmethod
    def compress(cls, data, encoding="utf-8"):
        if isinstance(data, str):
            data = data.encode(encoding)
        return lz4.frame.compress(data)

    @classmethod
    def uncompress(cls, data, decoding=None):
        data = lz4.frame.decompress(data)
        return data.decode(decoding) if decoding else data
