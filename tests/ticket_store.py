"""A small store for the ticket and reconcile tests, its figures chosen to be worked out by hand.

Trading days 2024-01-02 to 2024-01-12 (weekdays). The ticket's day is Friday 2024-01-05: the strategy
sees the net values up to Thursday 2024-01-04, and orders are priced at Friday's.

- E1: an equity fund at 1.25 on 01-04 and 1.30 on 01-05; default fees (0.15% subscriptions; 1.5%
  under 7 days, 0.5% under a year, 0.25% under two years on redemptions); T+1, cash T+3.
- B1: a bond fund at 1.00 (0.08% subscriptions); T+1, cash T+2.
- MM: a money-market fund at 1 earning 1.0 per 10,000 a day; no fees; T+1, cash T+1.
- SUS: an equity fund whose subscriptions are suspended from 01-04.
- LOW: an equity fund with a lower subscription limit of 5,000 from 01-04.
"""

from __future__ import annotations

import datetime as dt
from pathlib import Path

import numpy as np
import pandas as pd
from lumerac.store import create_store

DAYS = pd.bdate_range("2024-01-02", "2024-01-12")
DAY = dt.date(2024, 1, 5)
LISTED = "2020-01-02"
FUNDS = {
    # fund: (type, accrued daily, net values by day)
    "E1": ("Equity", False, [1.20, 1.22, 1.25, 1.30, 1.31, 1.32, 1.33, 1.34, 1.35]),
    "B1": ("Bond", False, [1.00] * 9),
    "MM": ("MoneyMarket", True, [1.00] * 9),
    "SUS": ("Equity", False, [2.00] * 9),
    "LOW": ("Equity", False, [1.50] * 9),
}


def build_store(path: Path) -> Path:
    instruments = pd.DataFrame(
        {
            "order_book_id": list(FUNDS),
            "symbol": ["Fund " + f for f in FUNDS],
            "fund_type": [t for t, _, _ in FUNDS.values()],
            "accrued_daily": [a for _, a, _ in FUNDS.values()],
            "listed_date": pd.to_datetime([LISTED] * len(FUNDS)),
        }
    )
    nav = pd.DataFrame(
        [
            {
                "order_book_id": fund,
                "datetime": day,
                "unit_net_value": value,
                "daily_profit": 1.0 if accrued else np.nan,
            }
            for fund, (_, accrued, values) in FUNDS.items()
            for day, value in zip(DAYS, values, strict=True)
        ]
    )
    status = pd.DataFrame(
        [
            {
                "order_book_id": fund,
                "datetime": day,
                "subscribe_status": "Suspended"
                if fund == "SUS" and day >= pd.Timestamp("2024-01-04")
                else "Open",
                "redeem_status": "Open",
                "subscribe_lower_limit": 5000.0
                if fund == "LOW" and day >= pd.Timestamp("2024-01-04")
                else np.nan,
            }
            for fund in FUNDS
            for day in DAYS
        ]
    )
    create_store(path, instruments=instruments, nav=nav, transaction_status=status)
    return path
