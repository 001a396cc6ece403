"""A fund of 4,500 days as the plug-in's get_nav gives it, and the store and host pieces the
bar rows (bar assembly, memory) read it through."""

from __future__ import annotations

import datetime
from typing import Any

import numpy as np
import pandas as pd

BAR_ROWS = 4_500


STATUS_WORDS = pd.CategoricalDtype(["Close", "Limited", "Open", "Suspended"])


_WORD_CODE = np.array(
    [2, 1, 3, 0, -1], dtype=np.int8
)  # Open, Limited, Suspended, Close, missing


def _status_codes(codes: np.ndarray) -> pd.Categorical:
    """Statuses as the data client gives them: categorical over the store's words; -1 is missing."""
    return pd.Categorical.from_codes(_WORD_CODE[codes], dtype=STATUS_WORDS)


def fund_frame(n: int = BAR_ROWS, seed: int = 1) -> pd.DataFrame:
    """A fund's net values joined with its status and limits, as the plug-in's get_nav gives them.

    Statuses come in runs as funds publish them: closed for the first weeks, subscriptions limited or
    suspended for spells, both sides suspended on scattered days, and a few days without a status.
    """
    rng = np.random.default_rng(seed)
    index = pd.bdate_range("2007-01-04", periods=n, name="datetime").as_unit("ns")
    nav = np.round(1.0 + np.abs(rng.normal(0, 0.01, n).cumsum()), 4)
    nav[rng.choice(n, 12, replace=False)] = np.nan  # days without a published net value
    subscribe = np.zeros(n, dtype=np.int64)
    redeem = np.zeros(n, dtype=np.int64)
    upper = np.full(n, np.nan)
    for _ in range(8):  # spells of limited subscriptions
        start, length = int(rng.integers(0, n)), int(rng.integers(20, 250))
        subscribe[start : start + length] = 1
        upper[start : start + length] = rng.choice([1e4, 1e5, 1e6])
    for _ in range(4):  # spells of suspended subscriptions
        start, length = int(rng.integers(0, n)), int(rng.integers(5, 40))
        subscribe[start : start + length] = 2
        upper[start : start + length] = np.nan
    both = rng.random(n) < 0.01  # both sides suspended
    subscribe[both] = redeem[both] = 2
    subscribe[:30] = redeem[:30] = 3  # closed after launch
    gaps = rng.choice(n, 20, replace=False)
    subscribe[gaps] = redeem[gaps] = -1
    frame = pd.DataFrame(
        {
            "unit_net_value": nav,
            "acc_net_value": nav,
            "adjusted_net_value": nav,
            "daily_profit": np.nan,
            "weekly_yield": np.nan,
        },
        index=index,
    )
    frame["subscribe_status"] = _status_codes(subscribe)
    frame["redeem_status"] = _status_codes(redeem)
    frame["subscribe_upper_limit"] = np.where(np.isnan(upper), np.nan, upper)
    frame["subscribe_lower_limit"] = 10.0
    frame["redeem_lower_limit"] = np.nan
    return frame


def frame_store_class():
    """A day-bar store whose net values are one frame held in memory, whatever the fund."""
    from quorvex_mod_fund.data.navseries_depot import BaseFundDayBarStore

    class FrameStore(BaseFundDayBarStore):
        def __init__(self, frame: pd.DataFrame):
            super().__init__("unit")
            self.frame = frame

        def get_nav(self, order_book_id):
            return self.frame

    return FrameStore


def columns_store_class():
    """A day-bar store served as the data client's batches serve it: the frame's arrays, no frame."""
    from quorvex_mod_fund.data.bar_rules import CodedTexts, FundColumns

    class ColumnsStore(frame_store_class()):
        def __init__(self, frame: pd.DataFrame):
            super().__init__(frame)
            columns: dict[str, Any] = {}
            for name in frame.columns:
                values = frame[name]
                if isinstance(values.dtype, pd.CategoricalDtype):
                    words = tuple(values.cat.categories)
                    columns[name] = CodedTexts(values.array.codes, words)
                else:
                    columns[name] = values.to_numpy(dtype=np.float64)
            nanos = frame.index.as_unit("ns").asi8
            self.columns = FundColumns(nanos, columns)

        def nav_columns(self, order_book_id):
            return self.columns

    return ColumnsStore


def fund_instrument(order_book_id: str, **extra: Any):
    from quorvex_mod_fund.data.paper_registry import FundInstrument

    entries = {
        "order_book_id": order_book_id,
        "symbol": "F" + order_book_id,
        "accrued_daily": False,
        "exchange": "",
        "round_lot": 1.0,
        "listed_date": datetime.datetime(2000, 1, 1),
        "de_listed_date": datetime.datetime(2999, 12, 31),
    }
    entries.update(extra)
    return FundInstrument(entries)


class LazyFunds:
    """Instruments made on demand for any id: lets a memo be filled with thousands of funds."""

    def instruments(self, order_book_id):
        return fund_instrument(order_book_id)
