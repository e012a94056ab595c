"""A broker trading API for the tests of the order relay and the real-time
plug-in: it records the orders it gets (answering "<name>-<count>", or raising
`fail` after recording) and each query of its account (`cash`, `holdings`; a
`holdings` exception is raised by the positions query)."""
from types import SimpleNamespace


class RecordingBroker(object):
    def __init__(self, name, fail=None, cash=None, holdings=None):
        self.name, self.fail = name, fail
        self.orders, self.keywords, self.queries = [], [], []
        self.cash = cash or SimpleNamespace(available_cash=0.0, frozen_cash=0.0)
        self.holdings = holdings if holdings is not None else {}

    def order(self, *args, **kwargs):
        self.orders.append(args)
        self.keywords.append(kwargs)
        if self.fail is not None:
            raise self.fail
        return "%s-%d" % (self.name, len(self.orders))

    @property
    def portfolio(self):
        self.queries.append("portfolio")
        return self.cash

    @property
    def positions(self):
        self.queries.append("positions")
        if isinstance(self.holdings, Exception):
            raise self.holdings
        return self.holdings
