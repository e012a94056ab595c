# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
import enum


class PacketType(enum.Enum):
    def __init__(self, value, names=None, *, module=None, qualname=None, type=None, start=1, boundary=None) -> None: ...
    Push: PacketType
    Request: PacketType
    Response: PacketType
