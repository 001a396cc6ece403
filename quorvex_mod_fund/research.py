"""Universe studies outside a run: the trailing metrics of every fund of a store, date after date.

``trailing_metrics`` gives, at each date, what ``fund_metrics`` gives within a run on the next
trading day: the same windows of the same values, computed by the same core.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterable
from typing import Any

import lumerac.fund
import numpy as np
import pandas as pd

from quorvex_mod_fund.data import client_adapter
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


def _calendar(ids: list[str]) -> pd.DatetimeIndex:
    """The store's trading calendar; from a client without one, the days the funds published a
    net value, with a warning that says so."""
    calendar, own = client_adapter.trading_dates(ids)
    if not own:
        warnings.warn(
            "quorvex-mod-fund: the data client offers no trading calendar: the days on which "
            "the funds published a net value are taken as the trading days",
            UserWarning,
            stacklevel=3,
        )
    return calendar


def _fund_ids(order_book_ids: Any) -> list[str]:
    """The funds asked (each once, in the order first given), every one a fund of the store;
    every fund of the store when None."""
    known = lumerac.fund.all_instruments()["order_book_id"].tolist()
    if order_book_ids is None:
        return list(known)
    items = [order_book_ids] if isinstance(order_book_ids, str) else order_book_ids
    try:
        items = list(items)
    except TypeError:
        raise ValueError(
            "order_book_ids must be a fund id or a list of them, got {!r}".format(
                order_book_ids
            )
        ) from None
    funds = set(known)
    for item in items:
        if not isinstance(item, str) or item not in funds:
            raise ValueError("unknown fund: {!r}".format(item))
    return list(dict.fromkeys(items))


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


def _study_day(name: str, value: Any) -> pd.Timestamp:
    """A date of a study (a date, a timestamp, or text such as 2024-01-02 or 20240102)."""
    stamp: pd.Timestamp | None
    try:
        stamp = pd.Timestamp(value)
    except (TypeError, ValueError, OverflowError):
        stamp = None
    if stamp is None or pd.isna(stamp):
        raise ValueError("{} is not a date: {!r}".format(name, value))
    day: pd.Timestamp = stamp.normalize()
    return day


def _study_period(start: Any, end: Any) -> tuple[pd.Timestamp, pd.Timestamp]:
    """The study's first and last day, refused as a run refuses them (an end before the start)."""
    first, last = _study_day("start", start), _study_day("end", end)
    if last < first:
        raise ValueError(
            "start date {:%Y-%m-%d} is after end date {:%Y-%m-%d}".format(first, last)
        )
    return first, last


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
    start, end = _study_period(start, end)
    if every not in EVERY:
        raise ValueError(
            "every must be one of {}, got {!r}".format(", ".join(EVERY), every)
        )
    if store is not None:
        client_adapter.open_store(store)
    ids = _fund_ids(order_book_ids)
    calendar = _calendar(ids)
    ends = period_ends(calendar, start, end, every)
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
        values = client_adapter.nav_panel(ids, days, [field])[field]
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
