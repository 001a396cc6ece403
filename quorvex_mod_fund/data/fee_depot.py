"""Fee schedules of public funds: each fund's subscription and redemption tiers."""

from __future__ import annotations

from functools import lru_cache

import lumerac
import lumerac.fund
import pandas as pd


class LumeraFundFeeStore:
    """基金费率信息

    A data client that serves no fee schedules leaves every fund without one (the defaults of its type).
    """

    @lru_cache(maxsize=2048)  # noqa: B019  (per store and fund)
    def get_fee_schedule(self, order_book_id: str) -> pd.DataFrame | None:
        """The fund's fee tiers as the data service gives them, or None when it has none."""
        query = getattr(lumerac.fund, "get_fee_schedule", None)
        tiers: pd.DataFrame | None = None if query is None else query(order_book_id)
        return tiers
