# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.talvo import setting as setting
from orbisk.mod.talvo.utils.tlrpc import tl_api as tl_api
from pellix.utils.logger import system_log as system_log
from pyarrow.feather import read_feather as read_feather
from pyarrow.feather import write_feather as write_feather
import os as os


class SqlCacheStore:
    def __init__(self) -> None: ...
    def __enter__(self): ...
    def __exit__(self, exc_type, exc_val, exc_tb): ...
    def read(self, sql): ...
