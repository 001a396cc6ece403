"""Cash dividends of public funds, fetched for every fund at once.

With adjusted net values (the run's ``fund_nav_type`` "adjusted", read from the plug-in's run object) the
prices hold every dividend already: the store then serves no dividend records, so none is paid a second
time.
"""

from __future__ import annotations

from collections import OrderedDict
from typing import Any

import lumerac
import lumerac.fund
import numpy as np
import pandas as pd
from quorvex.data.base_data_source.storage_interface import AbstractDividendStore
from quorvex.environment import Environment
from quorvex.utils.datetime_func import convert_date_to_date_int

from quorvex_mod_fund.fund_run import FundRun, held_weakly
from quorvex_mod_fund.host_adapter import system_warning, trading_calendar

#: Funds whose dividend records each store keeps, the least recently asked dropped first.
MEMO_SIZE = 2048


class LumeraFundDividendStore(AbstractDividendStore):
    """基金分红信息"""

    DATA_TYPE = [
        ("book_closure_date", "<i8"),
        ("announcement_date", "<i8"),
        ("dividend_cash_before_tax", "<f8"),
        ("ex_dividend_date", "<i8"),
        ("payable_date", "<i8"),
        ("round_lot", "<f8"),
    ]

    def __init__(self) -> None:
        # the memo of get_dividend, held by the store itself: a finished run's store goes with it
        self._memo: OrderedDict[str, np.ndarray | None] = OrderedDict()
        ins_df = lumerac.fund.all_instruments()
        env = Environment.get_instance()
        # the environment held weakly: whoever keeps the store (the run's parts, the host's data
        # source) does not keep a finished run's environment alive through it
        self._env_ref = held_weakly(env)
        # the prices hold the dividends themselves
        run = FundRun.of(env)
        self._in_prices = run is not None and run.prices_adjusted
        _dividend_df = lumerac.fund.get_dividend(ins_df.order_book_id.to_list())
        self.dividend_df: pd.DataFrame | None = None
        self._calendar_ints: tuple[pd.DatetimeIndex, np.ndarray] | None = None
        if _dividend_df is None:
            return
        missing = [
            name
            for name in ("book_closure_date", "payable_date", "dividend_before_tax")
            if name not in _dividend_df.columns
        ]
        if missing or "ex_dividend_date" not in _dividend_df.index.names:
            raise KeyError(
                "dividend table lacks {}".format(
                    ", ".join(missing) or "the ex_dividend_date index"
                )
            )
        df = _dividend_df.reset_index(level="ex_dividend_date")
        for name in ("ex_dividend_date", "book_closure_date", "payable_date"):
            df[name] = convert_date_to_date_int(df[name].dt)
        df["announcement_date"] = df["book_closure_date"].copy()
        df["round_lot"] = 1.0
        df["dividend_cash_before_tax"] = df["dividend_before_tax"]
        self.dividend_df = df[[name for name, _ in self.DATA_TYPE]]

        # Every fund's rows, found once: each request then only gathers its own records.
        self._records = self.dividend_df.to_records(index=False).astype(
            np.dtype(self.DATA_TYPE)
        )
        self._rows = self.dividend_df.groupby(level=0, sort=False).indices

    def _env(self) -> Any:
        """The environment the store was made in, while it lives; else the running one."""
        env = self._env_ref()
        return Environment.get_instance() if env is None else env

    def get_dividend(self, order_book_id: str) -> np.ndarray | None:
        """The fund's dividend records (None: the data service has no dividend table); the same
        object on every call while the fund stays among the store's last ``MEMO_SIZE`` asked."""
        memo = self._memo
        if order_book_id in memo:
            memo.move_to_end(order_book_id)
            return memo[order_book_id]
        records = self._dividend_records(order_book_id)
        memo[order_book_id] = records
        if len(memo) > MEMO_SIZE:
            memo.popitem(last=False)
        return records

    def _dividend_records(self, order_book_id: str) -> np.ndarray | None:
        if self.dividend_df is None:
            return None
        if self._in_prices:
            return np.empty(0, dtype=np.dtype(self.DATA_TYPE))
        ret: np.ndarray = self._records[
            self._rows.get(order_book_id, np.empty(0, dtype=np.intp))
        ]
        if len(ret) == 0:
            return ret
        calendar = self._calendar_date_ints()
        if calendar is None:
            return self._closures_one_by_one(order_book_id, ret)
        # The latest trading date on or before each book-closure date: one sorted search.
        closure = ret["book_closure_date"]
        at = np.searchsorted(calendar, closure, side="right") - 1
        before = at < 0
        if before.any():
            self._skipped(
                order_book_id, closure[before], calendar[0] if len(calendar) else None
            )
            ret, at = ret[~before], at[~before]
        ret["book_closure_date"] = calendar[at]
        return ret

    def _calendar_date_ints(self) -> np.ndarray | None:
        """The host's trading dates as sorted YYYYMMDD ints (made once per calendar), or None when
        the host offers no calendar to search."""
        calendar = trading_calendar(self._env())
        if not isinstance(calendar, pd.DatetimeIndex):
            return None
        cached = self._calendar_ints
        if cached is None or cached[0] is not calendar:
            ints = np.asarray(convert_date_to_date_int(calendar), dtype=np.int64)
            cached = self._calendar_ints = (calendar, ints)
        return cached[1]

    def _closures_one_by_one(self, order_book_id: str, ret: np.ndarray) -> np.ndarray:
        """Book-closure dates moved to trading dates by the host's lookup, one record at a time."""
        keep = np.ones(len(ret), dtype=bool)
        for index in range(len(ret)):
            try:
                trading_date = self._env().data_proxy.get_next_trading_date(
                    str(ret[index][0]), n=-1
                )
            except ValueError:  # no trading date on or before it
                keep[index] = False
                continue
            ret[index][0] = int(trading_date.strftime("%Y%m%d"))
        if not keep.all():
            self._skipped(order_book_id, ret["book_closure_date"][~keep], None)
            ret = ret[keep]
        return ret

    @staticmethod
    def _skipped(
        order_book_id: str, closures: np.ndarray, first_trading_date: int | None
    ) -> None:
        for closure in closures.tolist():
            system_warning(
                "quorvex-mod-fund: fund {}: dividend with book-closure date {} is skipped: no "
                "trading date on or before it{}".format(
                    order_book_id,
                    closure,
                    ""
                    if first_trading_date is None
                    else " (the trading calendar starts {})".format(first_trading_date),
                )
            )
