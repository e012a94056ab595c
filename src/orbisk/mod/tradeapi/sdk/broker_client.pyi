# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.tradeapi.sdk.broker_session import NimboSession as NimboSession
from orbisk.mod.tradeapi.sdk.common.broker_enums import PacketType as PacketType
import logging
import queue
import threading


class NimboClient:
    def __init__(self, ip='127.0.0.1', port=9999) -> None: ...
    def call_rpc_json(self, args): ...
    def close(self): ...
    def register_callback(self, fncpush): ...
system_log: logging.Logger
