# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from pellix.api.api_base import decorate_api_exc as decorate_api_exc
from pellix.environment import Environment as Environment
from pellix.utils.logger import system_log as system_log
from pellix.utils.logger import user_system_log as user_system_log

def export_as_api(func): ...
def sync_trade_api(): ...
