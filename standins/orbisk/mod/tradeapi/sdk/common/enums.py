"""Stand-in for the package's codec kinds (platform); keeps only what the system calls.

`EncryptionType` names the payload ciphers and `CompressType` the payload
compressors that the gateway session picks through the codec tables.
"""
from enum import Enum


class EncryptionType(Enum):
    Normal = 0
    Base64 = 1
    RsaBase64 = 2
    DesBase64 = 3


class CompressType(Enum):
    Normal = 0
    Snappy = 1
    Zip = 2
    LZ = 3
