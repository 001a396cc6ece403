"""Small hand-made input data shared by the tests."""

from __future__ import annotations

import datetime as dt
from pathlib import Path

import numpy as np
import pandas as pd

# The real public data lives beside the repository (never inside it).
REALFUNDS = Path(__file__).resolve().parents[2].parent / "shared" / "realfunds"

DEMO_ARGS = {
    "funds": 40,
    "start": dt.date(2022, 1, 1),
    "end": dt.date(2023, 12, 31),
    "seed": 7,
}


def tiny_frames() -> dict[str, pd.DataFrame]:
    """Two ordinary funds (one with a dividend, one with a split) and one money-market fund."""
    days = pd.to_datetime(["2020-01-02", "2020-01-03", "2020-01-06"])
    instruments = pd.DataFrame(
        {
            "order_book_id": ["000001", "000002", "000003"],
            "symbol": ["Alpha", "Beta", "Cash"],
            "fund_type": ["Equity", "Bond", "MoneyMarket"],
            "listed_date": pd.to_datetime(["2019-05-06", None, "2018-01-02"]),
            "accrued_daily": [False, False, True],
            "accrued_type": [None, None, "daily"],
        }
    )
    nav = pd.DataFrame(
        {
            "order_book_id": ["000001"] * 3 + ["000002"] * 3 + ["000003"] * 3,
            "datetime": list(days) * 3,
            "unit_net_value": [1.10, 1.08, 1.09, 2.00, 1.01, 1.02, 1.0, 1.0, 1.0],
            "acc_net_value": [1.20, 1.23, 1.24, 2.00, 2.02, 2.04, 1.0, 1.0, 1.0],
            "daily_profit": [np.nan] * 6 + [0.51, 0.52, 1.55],
            "weekly_yield": [np.nan] * 6 + [1.9, 1.91, 1.92],
        }
    )
    status = pd.DataFrame(
        {
            "order_book_id": ["000001"] * 3,
            "datetime": days,
            "subscribe_status": ["Open", "Limited", "Suspended"],
            "redeem_status": ["Open", "Open", "Suspended"],
            "subscribe_upper_limit": [np.nan, 10_000.0, np.nan],
            "subscribe_lower_limit": [10.0, 10.0, 10.0],
        }
    )
    dividend = pd.DataFrame(
        {
            "order_book_id": ["000001", "000001"],
            "ex_dividend_date": pd.to_datetime(["2020-01-03", "2019-06-03"]),
            "book_closure_date": pd.to_datetime(["2020-01-02", "2019-05-31"]),
            "payable_date": pd.to_datetime(["2020-01-07", "2019-06-05"]),
            "dividend_before_tax": [0.03, 0.05],
        }
    )
    split = pd.DataFrame(
        {
            "order_book_id": ["000002"],
            "ex_dividend_date": [days[1]],
            "split_ratio": [2.0],
        }
    )
    return {
        "instruments": instruments,
        "nav": nav,
        "transaction_status": status,
        "dividend": dividend,
        "split": split,
    }
