# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from pyarrow.feather import read_feather as read_feather
from pyarrow.feather import write_feather as write_feather
import logging
import orbisk.mod.talvo.setting as setting
import orbisk.mod.talvo.utils.tlrpc
import os


class SqlCacheStore:
    def __init__(self) -> None: ...
    def read(self, sql): ...
system_log: logging.Logger
tl_api: orbisk.mod.talvo.utils.tlrpc.APIClient
