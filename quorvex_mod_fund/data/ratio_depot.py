"""Unit splits of public funds as split factors.

With adjusted net values (the run's ``fund_nav_type`` "adjusted", read from the plug-in's run object) the
prices are continuous across splits: the store then serves no split factors, so the units are not
multiplied on top of them.
"""

from __future__ import annotations

import lumerac
import lumerac.fund
import numpy as np
from quorvex.data.base_data_source.storage_interface import AbstractSimpleFactorStore
from quorvex.utils.datetime_func import convert_date_to_int

from quorvex_mod_fund.fund_run import current_run


class LumeraFundSplitStore(AbstractSimpleFactorStore):
    """基金拆分信息"""

    DATA_TYPE = np.dtype([("ex_date", "<i8"), ("split_factor", "<f8")])

    def __init__(self) -> None:
        # the memo of get_factors (unbounded), held by the store itself: a finished run's store
        # goes with it
        self._memo: dict[str, np.ndarray | None] = {}

    def get_factors(self, order_book_id: str) -> np.ndarray | None:
        """The fund's split factors (None: none); the same object on every call."""
        memo = self._memo
        if order_book_id not in memo:
            memo[order_book_id] = self._factors(order_book_id)
        return memo[order_book_id]

    def _factors(self, order_book_id: str) -> np.ndarray | None:
        run = current_run()
        if (
            run is not None and run.prices_adjusted
        ):  # the prices hold the splits themselves
            return None
        df = lumerac.fund.get_split(order_book_id)
        if df is None or df.empty:
            return None
        df = df.reset_index()
        for name in ("ex_dividend_date", "split_ratio"):
            if name not in df.columns:
                raise KeyError(
                    "split data of fund {} lacks the column {}".format(
                        order_book_id, name
                    )
                )
        ret = np.ndarray(df.shape[0], dtype=self.DATA_TYPE)
        ret["ex_date"] = df["ex_dividend_date"].apply(convert_date_to_int)
        ret["split_factor"] = df["split_ratio"]
        return ret
