"""Stand-in for the engine's events (platform)."""
from enum import Enum


class EVENT(Enum):
    POST_USER_INIT = "post_user_init"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    BAR = "bar"
    TRADE = "trade"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"


class Event(object):
    def __init__(self, event_type, **kwargs):
        self.event_type = event_type
        self.__dict__.update(kwargs)
