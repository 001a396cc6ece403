"""Fund data for the host: instruments, day bars, dividends and split factors."""

from .navseries_depot import LumeraFundDayBarStore
from .paper_registry import get_instruments
from .payout_depot import LumeraFundDividendStore
from .ratio_depot import LumeraFundSplitStore

__all__ = [
    "LumeraFundDayBarStore",
    "LumeraFundDividendStore",
    "LumeraFundSplitStore",
    "get_instruments",
]
