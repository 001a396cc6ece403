"""A store of funds that publish every trading day and nothing else: the screening benchmark's data.

``FUNDS`` (or as many as asked) equity funds over business days from ``FIRST`` to ``LAST``, each a random walk of net
values (four decimals), unit = accumulated = adjusted value; no status rows, dividends or splits.
Built once into bench/.cache/ and kept.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from benchlib import CACHE

FUNDS = 5_000
FIRST, LAST = "2014-06-02", "2024-12-31"
#: The run: ten years after the lead-in that the first trailing window needs.
RUN_START, RUN_END = "2015-01-01", "2024-12-31"
SEED = 18
CHUNK = 250


def fund_ids(funds: int = FUNDS) -> list[str]:
    return [f"{700000 + k:06d}" for k in range(funds)]


def days() -> pd.DatetimeIndex:
    return pd.bdate_range(FIRST, LAST)


def values(seed: int = SEED, funds: int = FUNDS) -> np.ndarray:
    """Net values, funds x days."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0002, 0.012, (funds, len(days())))
    steps[:, 0] = 0.0
    start = rng.uniform(0.8, 3.0, (funds, 1))
    return np.round(start * np.exp(np.cumsum(steps, axis=1)), 4)


def path(funds: int = FUNDS):
    return CACHE / f"screen-{funds}-{FIRST}-{LAST}-s{SEED}.duckdb"


def ensure(funds: int = FUNDS) -> str:
    """The path of the store of ``funds`` funds, built when missing."""
    from lumerac._layouts import TABLES
    from lumerac.store import StoreWriter

    target = path(funds)
    if target.is_file():
        return str(target)
    CACHE.mkdir(parents=True, exist_ok=True)
    ids = fund_ids(funds)
    calendar = days()
    panel = values(funds=funds)
    instruments = pd.DataFrame({c.name: None for c in TABLES["instruments"]}, index=ids)
    instruments["order_book_id"] = ids
    instruments["symbol"] = ids
    instruments["fund_type"] = "Equity"
    instruments["exchange"] = ""
    instruments["listed_date"] = pd.Timestamp("2014-01-02")
    instruments["accrued_daily"] = False
    count = len(ids)
    for c in TABLES["instruments"]:
        if c.kind == "float":
            instruments[c.name] = np.nan
        elif c.kind == "int":
            instruments[c.name] = pd.array([None] * count, dtype="Int64")
        elif c.kind == "date" and c.name != "listed_date":
            instruments[c.name] = pd.NaT
    with StoreWriter(target, overwrite=True, memory_limit="3GB") as writer:
        writer.append("instruments", instruments.reset_index(drop=True))
        for first in range(0, count, CHUNK):
            part = panel[first : first + CHUNK]
            n = part.shape[0]
            nav = pd.DataFrame(
                {
                    "order_book_id": pd.Categorical.from_codes(
                        np.repeat(np.arange(n), len(calendar)),
                        categories=ids[first : first + n],
                    ),
                    "datetime": np.tile(calendar.to_numpy(), n),
                    "unit_net_value": part.ravel(),
                    "acc_net_value": part.ravel(),
                    "adjusted_net_value": part.ravel(),
                    "daily_profit": np.nan,
                    "weekly_yield": np.nan,
                }
            )
            writer.append("nav", nav)
        writer.append("trading_dates", pd.DataFrame({"date": calendar}))
        writer.commit({"synthetic": True, "generator": "bench/screen_store.py"})
    return str(target)
