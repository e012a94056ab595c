# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any


class EventRegistry:
    def __init__(self) -> None: ...
    @classmethod
    def register(cls, name=None): ...
