# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
import enum


class PacketType(enum.Enum):
    Request = 1
    Response = 2
    Push = 4
