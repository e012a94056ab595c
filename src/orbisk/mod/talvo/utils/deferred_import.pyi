# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any


class DeferredImport:
    def __init__(self, module_path) -> None: ...
    IMPORTED_MODULE: dict
    @property
    def module(self) -> Any: ...
