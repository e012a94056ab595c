"""Stand-in for the engine's portfolio and accounts (platform); keeps only what the
system and the run entry use.

A portfolio holds one account per account type of the run configuration's
`base.accounts`; the stand-in opens stock accounts (a fund run trades in one too).
An account's `_total_cash` includes the cash frozen for orders (`_frozen_cash`)."""
import math

# Account type of the run configuration -> key of the account in the portfolio.
ACCOUNT_KEYS = {"stock": "STOCK", "fund": "STOCK"}


class Positions(dict):
    """Positions of one account by instrument identifier, in the order they were
    opened."""

    def __init__(self, position_class):
        super().__init__()
        self._position_class = position_class

    def get_or_create(self, order_book_id):
        position = self.get(order_book_id)
        if position is None:
            position = self[order_book_id] = self._position_class(order_book_id)
        return position


def _number(value):
    """A position value as a float; a value without a price counts as 0."""
    value = float(value)
    return 0.0 if math.isnan(value) else value


class StockAccount(object):
    def __init__(self, total_cash):
        from orbisk.mod.stock.position_model.equity_holding import EquityHolding

        self._total_cash = float(total_cash)
        self._frozen_cash = 0.0
        self._positions = Positions(EquityHolding)

    @property
    def positions(self):
        return self._positions

    @property
    def cash(self):
        """Cash that new orders may use."""
        return self._total_cash - self._frozen_cash

    available_cash = cash

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def market_value(self):
        return sum(_number(p.market_value) for p in self._positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    def apply_trade(self, trade):
        """Books one fill: the position takes it, the cash pays or receives it."""
        from pellix.const import SIDE

        self._positions.get_or_create(trade.order_book_id).apply_trade(trade)
        value = trade.last_price * trade.last_quantity
        if trade.side == SIDE.BUY:
            self._total_cash -= value + trade.transaction_cost
        else:
            self._total_cash += value - trade.transaction_cost

    def apply_settlement(self):
        """Day end: every position settles; emptied positions are dropped."""
        for order_book_id, position in list(self._positions.items()):
            position.apply_settlement()
            if position.quantity == 0 and position._frozen == 0:
                del self._positions[order_book_id]

    def get_state(self):
        return {
            "total_cash": self._total_cash,
            "frozen_cash": self._frozen_cash,
            "positions": {oid: p.get_state() for oid, p in self._positions.items()},
        }

    def set_state(self, state):
        positions = state["positions"]
        self._total_cash = float(state["total_cash"])
        self._frozen_cash = float(state["frozen_cash"])
        self._positions.clear()
        for order_book_id, position_state in positions.items():
            self._positions.get_or_create(order_book_id).set_state(position_state)


class Portfolio(object):
    def __init__(self, accounts, starting_cash):
        self._accounts = accounts
        self._starting_cash = float(starting_cash)
        # The trading date whose day-end settlement a later run still owes.
        self.unsettled_date = None

    @property
    def accounts(self):
        return self._accounts

    @property
    def stock_account(self):
        return self._accounts.get("STOCK")

    @property
    def starting_cash(self):
        return self._starting_cash

    @property
    def cash(self):
        return sum(a.cash for a in self._accounts.values())

    available_cash = cash

    @property
    def frozen_cash(self):
        return sum(a.frozen_cash for a in self._accounts.values())

    @property
    def market_value(self):
        return sum(a.market_value for a in self._accounts.values())

    @property
    def total_value(self):
        return sum(a.total_value for a in self._accounts.values())

    portfolio_value = total_value

    @property
    def pnl(self):
        """Profit since the start of the run: total value less the starting cash."""
        return self.total_value - self._starting_cash

    @property
    def positions(self):
        """Every account's positions by instrument identifier, accounts in order."""
        merged = {}
        for account in self._accounts.values():
            merged.update(account.positions)
        return merged

    def get_state(self):
        return {
            "starting_cash": self._starting_cash,
            "unsettled_date": self.unsettled_date,
            "accounts": {key: account.get_state() for key, account in self._accounts.items()},
        }

    def set_state(self, state):
        accounts = state["accounts"]
        unknown = [key for key in accounts if key not in self._accounts]
        if unknown:
            raise ValueError("the stored portfolio has accounts this run does not open: %s"
                             % ", ".join(map(str, unknown)))
        for key, account_state in accounts.items():
            self._accounts[key].set_state(account_state)
        self._starting_cash = float(state["starting_cash"])
        self.unsettled_date = state.get("unsettled_date")


def open_portfolio(accounts_config):
    """A new portfolio for `base.accounts` (account type -> starting cash)."""
    accounts = {}
    for account_type, cash in accounts_config.items():
        key = ACCOUNT_KEYS.get(account_type)
        if key is None:
            raise ValueError("account type %r is not supported by this engine (only %s)"
                             % (account_type, ", ".join(sorted(ACCOUNT_KEYS))))
        if key in accounts:
            raise ValueError("account %s is opened twice by base.accounts" % (key,))
        accounts[key] = StockAccount(cash)
    return Portfolio(accounts, sum(float(c) for c in accounts_config.values()))
