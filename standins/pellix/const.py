"""Stand-in for the engine's constant enumerations (platform)."""
from enum import Enum


class CustomEnum(Enum):
    def __repr__(self):
        return "%s.%s" % (self.__class__.__name__, self.name)


class SIDE(CustomEnum):
    BUY = "BUY"
    SELL = "SELL"


class ORDER_STATUS(CustomEnum):
    PENDING_NEW = "PENDING_NEW"
    ACTIVE = "ACTIVE"
    PENDING_CANCEL = "PENDING_CANCEL"
    FILLED = "FILLED"
    REJECTED = "REJECTED"
    CANCELLED = "CANCELLED"


class ORDER_TYPE(CustomEnum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"


class POSITION_EFFECT(CustomEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"
    CLOSE_TODAY = "CLOSE_TODAY"


class HEDGE_TYPE(CustomEnum):
    SPECULATION = "SPECULATION"
    HEDGE = "HEDGE"
    ARBITRAGE = "ARBITRAGE"


class COMMISSION_TYPE(CustomEnum):
    BY_MONEY = "BY_MONEY"
    BY_VOLUME = "BY_VOLUME"


class DEFAULT_ACCOUNT_TYPE(CustomEnum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"
    OPTION = "OPTION"


class RUN_TYPE(CustomEnum):
    BACKTEST = "BACKTEST"
    PAPER_TRADING = "PAPER_TRADING"
    LIVE_TRADING = "LIVE_TRADING"


class BAR_STATUS(CustomEnum):
    LIMIT_UP = "LIMIT_UP"
    LIMIT_DOWN = "LIMIT_DOWN"
    NORMAL = "NORMAL"
    ERROR = "ERROR"


class EXECUTION_PHASE(CustomEnum):
    GLOBAL = "GLOBAL"
    ON_INIT = "ON_INIT"
    BEFORE_TRADING = "BEFORE_TRADING"
    ON_BAR = "ON_BAR"
    ON_TICK = "ON_TICK"
    AFTER_TRADING = "AFTER_TRADING"
    FINALIZED = "FINALIZED"


class EXIT_CODE(CustomEnum):
    EXIT_SUCCESS = "EXIT_SUCCESS"
    EXIT_USER_ERROR = "EXIT_USER_ERROR"
    EXIT_INTERNAL_ERROR = "EXIT_INTERNAL_ERROR"
