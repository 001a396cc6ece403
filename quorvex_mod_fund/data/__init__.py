"""Fund data for the host, one module per kind of data it serves:

- ``paper_registry``: the fund instruments (``get_instruments``), from the data client's reference table;
- ``navseries_depot``: day bars built from net values and trading status (``LumeraFundDayBarStore``),
  with ``bar_rules`` (the field rules and the engine's inputs) and ``bar_assembly`` (the record
  array put together from them);
- ``payout_depot``: cash dividends (``LumeraFundDividendStore``);
- ``ratio_depot``: split factors, unit conversions (``LumeraFundSplitStore``);
- ``fee_depot``: each fund's fee tiers (``LumeraFundFeeStore``);
- ``client_adapter``: what the plug-in uses of the data client beyond its six fund queries, each
  with the same answers built from those queries or a start-up line naming the feature that is off
  (``client_startup_lines``).
"""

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
