"""Stand-in for the engine's execution context (platform)."""
from pellix.const import EXECUTION_PHASE


class ExecutionContext(object):
    _phase = EXECUTION_PHASE.GLOBAL

    @classmethod
    def phase(cls):
        return cls._phase

    @classmethod
    def set_phase(cls, phase):
        cls._phase = phase
