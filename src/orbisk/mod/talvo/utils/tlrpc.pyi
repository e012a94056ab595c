# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any


class APIClient:
    def __init__(self, encoding='utf-8', base_url=None) -> None: ...
    def __getattr__(self, func): ...
    base_url: str
    exchange_budget: float
    def login(self, username, password): ...
    def logout(self): ...
    max_body_bytes: int
    max_inflated_bytes: int
    request_methods: dict
tl_api: APIClient
