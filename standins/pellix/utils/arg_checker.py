"""Stand-in for the engine's argument checks of strategy-API functions (platform)."""
from pellix.environment import Environment
from pellix.utils.exception import TLInvalidArgument, patch_user_exc


class ArgumentChecker(object):
    """Checks of one argument; each raises for a value it refuses."""

    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        """An identifier or symbol of an instrument of the run's data."""
        env = Environment.get_instance()
        instrument = None
        if isinstance(value, str) and env is not None and env.data_proxy is not None:
            instrument = env.data_proxy.instruments(value)
        if instrument is None:
            raise patch_user_exc(TLInvalidArgument(
                "function %s: invalid %s argument, expect a valid instrument/order_book_id/symbol, got %r"
                % (func_name, self._arg_name, value)))
        return self


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
