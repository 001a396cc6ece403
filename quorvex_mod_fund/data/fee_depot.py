"""Fee schedules of public funds: each fund's subscription and redemption tiers."""

from functools import lru_cache

import lumerac
import lumerac.fund


class LumeraFundFeeStore:
    """基金费率信息"""

    @lru_cache(maxsize=2048)  # noqa: B019  (per store and fund)
    def get_fee_schedule(self, order_book_id):
        """The fund's fee tiers as the data service gives them, or None when it has none."""
        return lumerac.fund.get_fee_schedule(order_book_id)
