# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any

CONF_PATH: str
DATA_PATH: str
INFO_PATH: str
ROOT_PATH: str
USER_PATH: str

class confile:
    def __init__(self) -> None: ...
    conf: dict
    @classmethod
    def get(cls, key, default=None): ...
    @classmethod
    def load(cls, force=False): ...
    path: str
    @classmethod
    def set(cls, key, value): ...
