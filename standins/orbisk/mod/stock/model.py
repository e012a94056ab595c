"""Stand-in for the package's instrument model (platform): instrument records,
instrument kinds, the kinds per account type and the commission styles."""
from enum import Enum


class INSTRUMENT_TYPE(Enum):
    STOCK = "stock"
    CBOND = "cbond"
    ETF = "etf"
    LOF = "lof"
    PUBLIC_FUND = "PublicFund"
    INDEX = "INDX"
    REPO = "repo"
    FUTURES = "futures"
    BOND_FUTURES = "bond_futures"
    OPTION = "option"
    COM_FUTURES = "com_futures"


INST_TYPE_IN_STOCK_ACCOUNT = frozenset([
    INSTRUMENT_TYPE.STOCK, INSTRUMENT_TYPE.CBOND, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF,
    INSTRUMENT_TYPE.PUBLIC_FUND, INSTRUMENT_TYPE.INDEX, INSTRUMENT_TYPE.REPO,
])
INST_TYPE_IN_FUTURE_ACCOUNT = frozenset([INSTRUMENT_TYPE.FUTURES, INSTRUMENT_TYPE.BOND_FUTURES])
INST_TYPE_IN_OPTION_ACCOUNT = frozenset([INSTRUMENT_TYPE.OPTION])


class Instrument(object):
    """An instrument record; its fields are its own attributes.

    Fee fields read by the deciders and the broker: futures ``futures_variety_code``,
    ``account_type`` (fee mode), ``open_position_fee``, ``close_position_fee``,
    ``close_today_position_fee``, ``long_margin_ratio``, ``short_margin_ratio``;
    funds ``purchase_fee_rate``, ``redemption_fee_rate``.
    """

    def __init__(self, dic=None, **fields):
        fields = dict(dic or {}, **fields)
        self.__dict__.update(fields)
        if "enum_type" not in fields and "type" in fields:
            try:
                self.enum_type = INSTRUMENT_TYPE(fields["type"])
            except ValueError:
                self.enum_type = None

    def __repr__(self):
        return "Instrument(%s)" % ", ".join("%s=%r" % kv for kv in sorted(self.__dict__.items()))

    # Fields shown in security lists: (shown name, record field).
    _VALID_FIELDS = (("symbol", "order_book_id"), ("display_name", "symbol"), ("type", "type"),
                     ("exchange", "exchange"), ("start_date", "listed_date"),
                     ("end_date", "de_listed_date"))

    def show_valid_fields(self):
        """The record as a security-list row: "symbol" (the identifier), "start_date" and
        "end_date" (first and last listing day) and a few descriptive fields."""
        return {shown: getattr(self, field, None) for shown, field in self._VALID_FIELDS}


class _CalStyle(object):
    """A commission calculation style: ``symbol``, ``type`` and its ``values``."""

    def __init__(self, symbol="default", type="", values=None):
        self.symbol = symbol
        self.type = type
        self.values = dict(values or {})

    def __getitem__(self, key):
        return self.values[key]

    def __repr__(self):
        return "%s(symbol=%r, type=%r, values=%r)" % (
            type(self).__name__, self.symbol, self.type, self.values)


class PerShare(_CalStyle):
    pass


class PerTrade(_CalStyle):
    pass
