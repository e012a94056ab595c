"""Stand-in for the engine's events and event bus (platform)."""
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    BAR = "bar"
    TRADE = "trade"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"


class Event(object):
    def __init__(self, event_type, **kwargs):
        self.event_type = event_type
        self.__dict__.update(kwargs)

    def __repr__(self):
        return "Event(%s)" % ", ".join("%s=%r" % kv for kv in self.__dict__.items())


class EventBus(object):
    """Calls each listener of an event type, in the order they were added, on the
    engine's thread; a listener's failure ends the run."""

    def __init__(self):
        self._listeners = {}

    def add_listener(self, event_type, listener):
        self._listeners.setdefault(event_type, []).append(listener)

    def publish_event(self, event):
        for listener in list(self._listeners.get(event.event_type, ())):
            listener(event)
