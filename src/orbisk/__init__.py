"""orbisk: native core of a quantitative trading and research kit."""
__version__ = "0.1.0"
