# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from datetime import datetime as datetime


class DateTime(datetime):
    def __init__(self, *args, **kwargs) -> None: ...
    @classmethod
    def make_dt(cls, dt, delta=None, bar_name=None): ...
    def replace(self, year=None, month=None, day=None, hour=None, minute=None, second=None, microsecond=None, tzinfo=True): ...
