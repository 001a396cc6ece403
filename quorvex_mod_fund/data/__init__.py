"""Fund data for the host: instruments, day bars, dividends, split factors and fee schedules."""

from .fee_depot import LumeraFundFeeStore
from .navseries_depot import LumeraFundDayBarStore
from .paper_registry import get_instruments
from .payout_depot import LumeraFundDividendStore
from .ratio_depot import LumeraFundSplitStore

__all__ = [
    "LumeraFundDayBarStore",
    "LumeraFundDividendStore",
    "LumeraFundFeeStore",
    "LumeraFundSplitStore",
    "get_instruments",
]
