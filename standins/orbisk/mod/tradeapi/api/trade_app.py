"""Stand-in for the platform's trading-API base module.

Keeps only what the broker APIs call: `TradeAPI` (a terminal connection in
`_trader_rpc`, the account token, the market and side conversions), `SideMixin`,
`rate_limit`, and the package names handed on (`NameDict`, `system_log`,
`TradeException`).
"""
import enum
import threading
import time
from collections import deque
from functools import wraps

from orbisk.mod.tradeapi.sdk.broker_client import NimboClient
from orbisk.mod.tradeapi.sdk.utils import NameDict
from orbisk.utils.exception import TradeException
from orbisk.utils.logger import system_log

__all__ = ["TradeAPI", "SideMixin", "rate_limit", "NameDict", "system_log", "TradeException"]

# Address of the local broker terminal.
TERMINAL_HOST = "127.0.0.1"
TERMINAL_PORT = 9999
# The terminal request that hands out an account's token.
TOKEN_REQ_TYPE = 1001

# The clock rate_limit measures its periods with; tests put their own.
clock = time.monotonic


class SideMixin:
    """Mixin of the side enumerations: `revert` turns a peer's side code into a member."""

    @classmethod
    def revert(cls, code):
        return cls(int(code))


def rate_limit(calls, period, raise_message):
    """At most `calls` calls of the wrapped function within `period` seconds, for
    all callers together; a call that comes sooner raises TradeException(raise_message)
    without running the function."""
    def decorate(func):
        seen = deque()
        lock = threading.Lock()

        @wraps(func)
        def wrapper(*args, **kwargs):
            with lock:
                now = clock()
                while seen and now - seen[0] >= period:
                    seen.popleft()
                if len(seen) >= calls:
                    raise TradeException(raise_message)
                seen.append(now)
            return func(*args, **kwargs)
        wrapper._calls = seen   # times of the calls let through, oldest first
        return wrapper
    return decorate


class _Market:
    """Exchange of a security code as the terminal sends it, by its first digit."""

    re_convert = {}
    _SUFFIXES = (("XSHG", ("5", "6", "9")), ("XSHE", ("0", "1", "2", "3")))

    @classmethod
    def revert(cls, code):
        text = str(code)
        if len(text) == 6 and text.isdigit():
            for suffix, heads in cls._SUFFIXES:
                if text[0] in heads:
                    return suffix
        return None


class _Side(SideMixin, enum.Enum):
    BUY = 1
    SELL = 2


class TradeAPI:
    """Base of the broker trading APIs: one account at the local broker terminal."""

    MARKET = _Market
    SIDE = _Side

    def __init__(self, account_id):
        self.account_id = account_id
        self._trade_type = "1"
        self._trader_rpc = NimboClient(TERMINAL_HOST, TERMINAL_PORT)

    def _get_account_token(self):
        reply = self._trader_rpc.call_rpc_json({"ReqType": TOKEN_REQ_TYPE, "method": "account_token",
                                                "params": {"account_id": self.account_id}})
        result = reply.get("result") if isinstance(reply, dict) else None
        token = result.get("fund_token") if isinstance(result, dict) else None
        if not token:
            # The reply itself is left out: it may carry the token.
            raise TradeException("账号令牌获取失败")
        return token
