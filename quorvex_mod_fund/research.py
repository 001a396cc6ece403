"""Universe studies outside a run: the trailing metrics of every fund of a store, date after date.

``trailing_metrics`` gives, at each date, what ``fund_metrics`` gives within a run on the next
trading day: the same windows of the same values, computed by the same core.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import lumerac
import lumerac.fund
import numpy as np
import pandas as pd

from quorvex_mod_fund.universe import (
    METRICS,
    RETURN_FIELDS,
    check_field,
    check_metrics,
    check_window,
    core_metrics,
    periods_per_year,
)

#: How often the metrics are taken: the last trading day of each day, week, month, quarter, year.
EVERY = ("D", "W", "M", "Q", "Y")
#: Trading days read at once beyond the window, so that a read serves many dates.
READ_DAYS = 500


def _calendar() -> pd.DatetimeIndex:
    return pd.DatetimeIndex(lumerac.get_trading_dates("1990-01-01", "2999-12-31"))


def period_ends(
    calendar: pd.DatetimeIndex, start: Any, end: Any, every: str
) -> np.ndarray:
    """Calendar positions of the last trading day of each period, within [start, end]."""
    if every not in EVERY:
        raise ValueError(
            "every must be one of {}, got {!r}".format(", ".join(EVERY), every)
        )
    if len(calendar) == 0:
        return np.empty(0, dtype=np.int64)
    if every == "D":
        last = np.ones(len(calendar), dtype=bool)
    else:
        periods = calendar.to_period(every).asi8
        last = np.append(periods[1:] != periods[:-1], True)
    lo, hi = pd.Timestamp(start), pd.Timestamp(end)
    inside = (calendar >= lo) & (calendar <= hi)
    return np.flatnonzero(last & inside).astype(np.int64)


def trailing_metrics(
    store: str | os.PathLike[str] | None,
    start: Any,
    end: Any,
    window: int = 250,
    every: str = "M",
    order_book_ids: Iterable[str] | None = None,
    metrics: Iterable[str] | None = None,
    field: str = "adjusted_net_value",
    min_periods: int | None = None,
) -> pd.DataFrame:
    """Trailing metrics of the funds (default: every fund of the store) at each period's last
    trading day from ``start`` to ``end``, using the values up to that day, that day included.

    ``store``: the data store to open (None: the one open). A long frame, one row per date and
    fund that has at least ``min_periods`` returns (default: the whole window) in the window:
    columns ``date``, ``order_book_id`` and one per metric, sorted by date and fund. The metrics
    and their rules are those of ``fund_metrics``.
    """
    window, min_periods = check_window(window, min_periods)
    names = check_metrics(metrics)
    field = check_field(field, RETURN_FIELDS)
    if store is not None:
        lumerac.init(store)
    calendar = _calendar()
    ends = period_ends(calendar, start, end, every)
    if order_book_ids is None:
        ids = lumerac.fund.all_instruments()["order_book_id"].tolist()
    else:
        ids = list(
            dict.fromkeys(
                [order_book_ids] if isinstance(order_book_ids, str) else order_book_ids
            )
        )
    ppy = periods_per_year(calendar)
    picked = [METRICS.index(name) for name in names]
    rows = np.arange(len(ids), dtype=np.int64)
    parts: list[pd.DataFrame] = []
    k = 0
    while k < len(ends) and ids:
        first = max(0, int(ends[k]) - window)
        stop = int(np.searchsorted(ends, first + window + READ_DAYS, side="right"))
        group = ends[k : max(stop, k + 1)]
        last = int(group[-1])
        days = calendar[first : last + 1]
        values = lumerac.fund.get_nav_panel(ids, days, field)[field]
        out = core_metrics(
            values, rows, group - first, window, min_periods, ppy, ids, days, field
        )
        for g, e in enumerate(group.tolist()):
            have = np.flatnonzero(~np.isnan(out[g, 0]))
            frame = pd.DataFrame(out[g][picked][:, have].T, columns=names)
            frame.insert(0, "order_book_id", [ids[r] for r in have.tolist()])
            frame.insert(0, "date", calendar[e])
            parts.append(frame)
        k += len(group)
    if not parts:
        empty = {
            "date": pd.DatetimeIndex([]),
            "order_book_id": pd.Series([], dtype=object),
        }
        return pd.DataFrame(
            {**empty, **{n: pd.Series([], dtype="float64") for n in names}}
        )
    result = pd.concat(parts, ignore_index=True)
    return result.sort_values(["date", "order_book_id"], ignore_index=True)
