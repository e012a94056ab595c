"""Plain-Python renderings of the order and trade records, the stock commission
and tax deciders and the stock position, as far as the records benchmark uses
them; the comparison the compiled modules must beat."""
from collections import defaultdict

from orbisk.mod.stock.model import INSTRUMENT_TYPE, PerShare, PerTrade
from orbisk.mod.stock.utils import update_invalid_nan
from pellix.const import ORDER_STATUS, ORDER_TYPE, SIDE
from pellix.environment import Environment
from pellix.model.base_position import BasePosition
from pellix.utils import id_gen


class OrderStyle(object):
    def get_limit_price(self):
        raise NotImplementedError


class MarketOrder(OrderStyle):
    def get_limit_price(self):
        return None


class LimitOrder(OrderStyle):
    def __init__(self, limit_price):
        self.limit_price = float(limit_price)

    def get_limit_price(self):
        return self.limit_price


class Order(object):
    @classmethod
    def order_id_gen(cls):
        try:
            return next(cls._order_id_gen)
        except Exception:
            cls._order_id_gen = id_gen()
            return next(cls._order_id_gen)

    def __init__(self):
        self._order_id = None
        self._secondary_order_id = None
        self._calendar_dt = None
        self._trading_dt = None
        self._quantity = None
        self._order_book_id = None
        self._side = None
        self._position_effect = None
        self._message = None
        self._filled_quantity = None
        self._status = None
        self._frozen_price = None
        self._type = None
        self._avg_price = None
        self._transaction_cost = None

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        order = cls()
        order._order_id = order.order_id_gen()
        order._calendar_dt = env.calendar_dt
        order._trading_dt = env.trading_dt
        order._quantity = quantity
        order._order_book_id = order_book_id
        order._side = side
        order._position_effect = position_effect
        order._message = ""
        order._filled_quantity = 0
        order._status = ORDER_STATUS.PENDING_NEW
        if isinstance(style, LimitOrder):
            order._frozen_price = style.get_limit_price()
            order._type = ORDER_TYPE.LIMIT
        else:
            order._frozen_price = 0.
            order._type = ORDER_TYPE.MARKET
        order._avg_price = 0
        order._transaction_cost = 0
        return order

    @property
    def order_id(self):
        return self._order_id

    @property
    def quantity(self):
        return self._quantity

    @property
    def filled_quantity(self):
        return self._filled_quantity

    @property
    def unfilled_quantity(self):
        return self._quantity - self._filled_quantity

    @property
    def status(self):
        return self._status

    @property
    def side(self):
        return self._side

    def fill(self, trade):
        quantity = trade.last_quantity
        assert self.filled_quantity + quantity <= self.quantity
        assert quantity > 0
        new_quantity = self._filled_quantity + quantity
        self._avg_price = (self._avg_price * self._filled_quantity + trade.last_price * quantity) / new_quantity
        self._transaction_cost += trade.commission + trade.tax
        self._filled_quantity = new_quantity
        self._trading_dt = trade.trading_datetime
        if self.unfilled_quantity == 0:
            self._status = ORDER_STATUS.FILLED


class Trade(object):
    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id,
                        commission=0., tax=0., trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def trading_datetime(self):
        return self._trading_dt

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax

    @property
    def transaction_cost(self):
        return self._tax + self._commission

    @property
    def side(self):
        return self._side


class StockCommission(object):
    def __init__(self, multiplier, min_commission=5.0):
        self.cal_styles = defaultdict(PerShare)
        self.rate = 0.00025
        self.multiplier = multiplier
        self.min_commission = min_commission

    def get_symbol_cal_style(self, symbol="default"):
        if symbol in self.cal_styles:
            return self.cal_styles[symbol]
        style = self.cal_styles[symbol] = PerShare()
        return style

    def get_commission(self, trade):
        order_book_id = trade.order_book_id
        env = Environment.get_instance()
        style = self.get_symbol_cal_style()
        instrument = env.data_proxy.instruments(order_book_id)
        if instrument.type == "PublicFund":
            raise NotImplementedError
        if style.values:
            if isinstance(style, PerTrade):
                raise NotImplementedError
        cost = trade.last_price * trade.last_quantity * self.rate * self.multiplier
        return cost if cost >= self.min_commission else self.min_commission


class StockTax(object):
    def __init__(self, rate=None):
        self.rate = 0.001 if rate is None else rate

    def get_tax(self, trade):
        # The trade's fields are read in the order the compiled decider reads them.
        symbol = trade.order_book_id
        price = trade.last_price
        side = trade.side
        amount = trade.last_quantity
        return self.cal_tax(symbol, price, amount, side)

    def cal_tax(self, symbol, price, amount, side):
        instrument = Environment.get_instance().get_instrument(symbol)
        if instrument.type != "stock":
            return 0
        cost_money = price * amount
        if side == SIDE.SELL:
            return cost_money * self.rate
        return 0


class EquityHolding(BasePosition):
    stock_t1 = True

    def __init__(self, order_book_id):
        super(EquityHolding, self).__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0
        self._position_days = None
        self._max_profit_rate = 0

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    @property
    def quantity(self):
        return self._quantity

    @property
    @update_invalid_nan
    def avg_price(self):
        return self._avg_price

    @property
    @update_invalid_nan
    def last_price(self):
        if self._last_price != self._last_price:
            return Environment.get_instance().price_board.get_last_price(self._order_book_id)
        return self._last_price

    @property
    @update_invalid_nan
    def market_value(self):
        return self._quantity * self.last_price

    @property
    @update_invalid_nan
    def pnl(self):
        return self._quantity * (self.last_price - self._avg_price)

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        price = trade.last_price
        fee = trade.transaction_cost
        if self._position_days is None:
            self._position_days = self.datetime
        self._transaction_cost += fee
        if trade.side == SIDE.BUY:
            self._avg_price = (self._avg_price * self._quantity + quantity * price + fee) / (self._quantity + quantity)
            self._quantity += quantity
            if self.stock_t1 and self._instrument.type != INSTRUMENT_TYPE.CBOND.value:
                self._non_closable += quantity
        else:
            self._quantity -= quantity
            self._avg_price = self._avg_price + fee / self._quantity if self._quantity else 0
            self._frozen -= quantity
