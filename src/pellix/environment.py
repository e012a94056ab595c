"""Stand-in for the engine's running environment (platform); keeps only what the system reads."""


class Environment(object):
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
        self.event_bus = None
        self.universe = []
        Environment._env = self

    @classmethod
    def get_instance(cls):
        return cls._env

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_universe(self):
        return self.universe
