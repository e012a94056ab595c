"""Stand-in for the engine's execution context (platform)."""
import functools

from pellix.const import EXECUTION_PHASE
from pellix.utils.exception import patch_user_exc


class ExecutionContext(object):
    _phase = EXECUTION_PHASE.GLOBAL

    @classmethod
    def phase(cls):
        return cls._phase

    @classmethod
    def set_phase(cls, phase):
        cls._phase = phase

    @classmethod
    def enforce_phase(cls, *phases):
        """A decorator admitting calls only while the strategy runs in one of
        `phases`; the wrapper keeps the function's name."""
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = cls.phase()
                if phase not in phases:
                    raise patch_user_exc(RuntimeError(
                        "You cannot call %s when executing %s" % (func.__name__, phase.name)))
                return func(*args, **kwargs)
            return wrapper
        return decorator
