"""A plain-Python rendering of the price board's hottest operations, for comparison only."""
import math

from pellix.core.bar_dict_price_board import BarDictPriceBoard


class PyPriceBoard(BarDictPriceBoard):
    def get_last_price(self, order_book_id):
        if self._bar_dict.dt is None:
            return math.nan
        return self._bar_dict[order_book_id].last

    def get_close_price(self, order_book_id):
        dt = self._bar_dict.dt
        if dt is None:
            return math.nan
        bar_name = getattr(dt, "bar_name", None)
        if bar_name == "open_auction":
            raise NotImplementedError
        if bar_name == "open_bar" and self._env.config.base.frequency == "1m":
            raise NotImplementedError
        return self._bar_dict[order_book_id].close

    def get_a1(self, order_book_id):
        if self._bar_dict.dt is None:
            return 0
        value = self._bar_dict[order_book_id]._data.get("a1_p")
        return 0 if value is None or value != value else value

    def is_exist_bar(self, order_book_id, frequency):
        dt = self._bar_dict.dt
        if hasattr(dt, "bar_name") or frequency == "tick":
            return True
        if dt is None:
            return False
        bar_dt = self._bar_dict[order_book_id].datetime
        if bar_dt is None:
            return False
        if frequency == "1m":
            return dt == bar_dt
        return dt.replace(hour=0, minute=0) == bar_dt
