"""Fee schedules of public funds: each fund's subscription and redemption tiers."""

from __future__ import annotations

from functools import lru_cache

import pandas as pd

from . import client_adapter


class LumeraFundFeeStore:
    """基金费率信息

    A data client that serves no fee schedules leaves every fund without one (the defaults of its
    type); ``client_adapter.client_startup_lines`` names that at start-up.
    """

    @lru_cache(maxsize=2048)  # noqa: B019  (per store and fund)
    def get_fee_schedule(self, order_book_id: str) -> pd.DataFrame | None:
        """The fund's fee tiers as the data service gives them, or None when it has none."""
        return client_adapter.fee_schedule(order_book_id)
