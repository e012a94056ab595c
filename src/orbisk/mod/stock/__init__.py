"""The stock, futures and option trading models and research data."""
