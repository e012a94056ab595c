# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.liverun import live_api as live_api
from orbisk.mod.liverun.order_relay import OrderRelay as OrderRelay
from orbisk.mod.talvo.utils.recorder import LogEncoder as LogEncoder
from pellix import export_as_api as export_as_api
from pellix.events import EVENT as EVENT
from pellix.interface import AbstractMod as AbstractMod
from pellix.utils.disk_persist_provider import DiskPersistProvider as DiskPersistProvider
from pellix.utils.logger import user_system_log as user_system_log
import json as json
import os as os


class LiverunTradeMod(AbstractMod):
    def __init__(self) -> None: ...
    def start_up(self, env, mod_config): ...
    def tear_down(self, code, exception=None): ...
