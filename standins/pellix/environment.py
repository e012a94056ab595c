"""Stand-in for the engine's running environment (platform); keeps only what the
system and the run entry use."""
from pellix.events import EventBus


class Environment(object):
    """The current run's environment; constructing one makes it the process's
    current environment."""
    _env = None

    def __init__(self, config=None):
        self.config = config
        self.calendar_dt = None
        self.trading_dt = None
        self.price_board = None
        self.data_source = None
        self.data_proxy = None
        self.portfolio = None
        self.broker = None
        self.event_bus = EventBus()
        self.bar_dict = None
        self.persist_provider = None
        self.universe = []
        # The strategy API that the run's mods publish (export_as_api), the values
        # the strategy records for the run's output, and the line profiler of a run
        # with profiling on.
        self.api_table = {}
        self.record_dict = {}
        self.profile_deco = None
        Environment._env = self

    @classmethod
    def get_instance(cls):
        return cls._env

    @classmethod
    def del_instance(cls):
        """Discards the current environment."""
        cls._env = None

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_universe(self):
        return self.universe

    def set_bar_dict(self, bar_dict):
        """Installs the run's bars; the price board reads the same ones."""
        self.bar_dict = bar_dict
        if self.price_board is not None:
            self.price_board._bar_dict = bar_dict

    def set_persist_provider(self, provider):
        self.persist_provider = provider
