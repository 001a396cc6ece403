"""A small backtesting host: environment, data source, broker, accounts and a daily runner."""

__version__ = "0.1.0"
