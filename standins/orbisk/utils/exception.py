"""Stand-in for the package's exceptions (platform)."""


class APIException(Exception):
    pass


class TradeException(Exception):
    pass


class OrderException(Exception):
    pass
