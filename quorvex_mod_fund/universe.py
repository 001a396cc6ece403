"""Choosing funds within a run: the universe of a day, panels of published values, trailing metrics.

Everything here is point in time. On trading day T a strategy sees the funds listed by T and the
values published up to the previous trading day, T-1; nothing it reads depends on what is published
on T or later. Panels are read from the data client in spans of trading days for every fund at
once (one query a field), held for the run, and cut to the days asked; the metrics are computed by
the compiled core over those panels.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import pandas as pd
from quorvex.environment import Environment

from quorvex_mod_fund import _core
from quorvex_mod_fund.data import client_adapter
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.host_adapter import (
    fund_instruments,
    run_window,
    today,
    trading_calendar,
)
from quorvex_mod_fund.settings import _FALSE_WORDS, _TRUE_WORDS
from quorvex_mod_fund.texts import HALT_STATUSES

#: The fields of a fund's published values, by the data service's names.
NAV_FIELDS = (
    "unit_net_value",
    "adjusted_net_value",
    "acc_net_value",
    "daily_profit",
    "weekly_yield",
)
#: The fields that tell whether a fund published on a day: a net value, or a money-market fund's profit.
PUBLISHED_FIELDS = client_adapter.PUBLISHED_FIELDS
#: The fields whose daily changes are returns: the trailing metrics are computed over them.
RETURN_FIELDS = ("unit_net_value", "adjusted_net_value", "acc_net_value")
#: The trailing metrics, in the order the core writes them.
METRICS: tuple[str, ...] = tuple(_core.metric_names())
_DRAWDOWN = METRICS.index("max_drawdown")
#: A fund is in the universe when it published a value on one of this many trading days up to T-1.
RECENT_DAYS = 10
#: Trading days per year for a calendar too short to tell.
DEFAULT_PERIODS = 252.0
#: Trading days a panel span holds after the days first asked of it.
SPAN_DAYS = 512
#: Bytes a span of every fund's five fields may take: a run's span ends at the run's last day
#: when it fits, else it moves forward with the days asked.
PANEL_BUDGET = 2**30
#: The most trading days a window or a count may ask for (some four thousand years).
MAX_DAYS = 1_000_000
_NS_PER_DAY = 86_400 * 10**9


def periods_per_year(calendar: pd.DatetimeIndex) -> float:
    """Trading days per year of the calendar: its days over the years it spans (252 when it spans
    less than 0.05 years)."""
    if len(calendar) < 2:
        return DEFAULT_PERIODS
    years = (calendar[-1] - calendar[0]).days / 365.25
    return float(len(calendar) / years) if years >= 0.05 else DEFAULT_PERIODS


def check_field(field: Any, allowed: Sequence[str] = NAV_FIELDS) -> str:
    if not isinstance(field, str) or field not in allowed:
        raise ValueError(
            "unknown field {!r}; the fields are {}".format(field, ", ".join(allowed))
        )
    return field


def check_metrics(metrics: Any) -> list[str]:
    if metrics is None:
        return list(METRICS)
    if isinstance(metrics, str):
        names = [metrics]
    elif isinstance(metrics, bytes | bytearray) or not isinstance(metrics, Iterable):
        raise ValueError(
            "metrics must be a metric name or a list of them, got {!r}".format(metrics)
        )
    else:
        names = list(metrics)
    for name in names:
        if name not in METRICS:
            raise ValueError(
                "unknown metric {!r}; the metrics are {}".format(
                    name, ", ".join(METRICS)
                )
            )
    return names


def check_days(name: str, days: Any) -> int:
    """A number of trading days an argument asks for: a whole number from 1 to MAX_DAYS."""
    if isinstance(days, bool) or not isinstance(days, int | np.integer):
        raise ValueError(
            "{} must be a whole number of days, got {!r}".format(name, days)
        )
    if days < 1:
        raise ValueError("{} must be at least 1 day, got {!r}".format(name, days))
    if days > MAX_DAYS:
        raise ValueError(
            "{} must be at most {} days, got {!r}".format(name, MAX_DAYS, days)
        )
    return int(days)


def check_switch(name: str, value: Any) -> bool:
    """A switch argument: text is read as the word it spells, as the settings read it ("false"
    is false); anything else counts by its truth value."""
    if not isinstance(value, str):
        return bool(value)
    word = value.strip().lower()
    if word in _TRUE_WORDS or word in _FALSE_WORDS:
        return word in _TRUE_WORDS
    raise ValueError(
        "{} must be true or false (true/false, 1/0, yes/no, on/off), not {!r}".format(
            name, value
        )
    )


def check_window(window: Any, min_periods: Any) -> tuple[int, int]:
    window = check_days("window", window)
    if min_periods is None:
        return int(window), int(window)
    if (
        isinstance(min_periods, bool)
        or not isinstance(min_periods, int | np.integer)
        or not 1 <= min_periods <= window
    ):
        raise ValueError(
            "min_periods must be a whole number from 1 to the window ({}), got {!r}".format(
                window, min_periods
            )
        )
    return int(window), int(min_periods)


def core_metrics(
    values: np.ndarray,
    rows: np.ndarray,
    ends: np.ndarray,
    window: int,
    min_periods: int,
    ppy: float,
    ids: Sequence[str],
    days: pd.DatetimeIndex,
    field: str,
) -> np.ndarray:
    """The core's metrics (ends x metrics x rows); a value that is no positive number is an error
    naming the fund (``ids`` by panel row), the day (``days`` by panel column) and the value.

    ``max_drawdown`` comes out as every figure of the project gives it: the depth of the fall
    below the running peak, a positive share (0.0, never -0.0, without a fall); the core keeps
    it as the signed change."""
    out, bad = _core.trailing_metrics(values, rows, ends, window, min_periods, ppy)
    if bad is not None:
        row, day, value = bad
        raise ValueError(
            "fund {}: {} on {:%Y-%m-%d} is {!r}, not a positive number".format(
                ids[row], field, days[day], value
            )
        )
    result = np.asarray(out)
    result[:, _DRAWDOWN] = 0.0 - result[:, _DRAWDOWN]
    return result


class Panels:
    """Every fund's published values over a span of the calendar, read as needed.

    Within a run whose first and last day are known the span is the run's (from as far before its
    first day as any call reaches): each field is read once, for every fund at once, and every
    later question is a slice of those columns. Elsewhere a span holds SPAN_DAYS after the days
    first asked and moves forward with the days asked.

    A run's span is widened towards its funds' first and last net-value rows (a little), so that
    the day bars of a fund whose rows it holds are built from it without a read of their own
    (``held_rows``; the day-bar store falls back to the fund's own read otherwise)."""

    def __init__(
        self,
        calendar: pd.DatetimeIndex,
        funds: list[Any],
        window: tuple[Any, Any] | None = None,
    ) -> None:
        self.calendar = calendar
        funds = sorted(funds, key=lambda f: f.order_book_id)
        self.ids = [f.order_book_id for f in funds]
        self.index = pd.Index(self.ids, dtype=object)
        self.position = {oid: k for k, oid in enumerate(self.ids)}
        self.listed = _day_array((f.listed_date for f in funds), "0001-01-01")
        self.de_listed = _day_array((f.de_listed_date for f in funds), "9999-12-31")
        self.fund_type = np.array([f.fund_type for f in funds], dtype=object)
        self.ppy = periods_per_year(calendar)
        #: The calendar position after the run's last day (None when the run's days are unknown).
        self.run_end = _run_end(calendar, window)
        self.span = (0, 0)
        #: The most days before the last day asked that any call has asked for.
        self.reach = 0
        self.fields: dict[str, np.ndarray] = {}
        #: Whether each fund published a value (a net value or a daily profit) on each day.
        self.published_days: np.ndarray | None = None
        self.status: np.ndarray | None = None
        self.words: tuple[str, ...] = ()
        self._bar_days: tuple[np.ndarray, np.ndarray] | None = None
        #: Whether each fund has status rows (known with ``_bar_days``).
        self._with_status: np.ndarray | None = None
        #: Each fund's first and last calendar position of its net-value rows and their number
        #: (None: not asked yet; False: the client cannot tell).
        self._row_spans: tuple[np.ndarray, ...] | bool | None = None
        self._days_ns: np.ndarray | None = None

    def _cover(self, first: int, last: int) -> None:
        """Hold a span of the calendar that holds days [first, last]: up to the run's end, or
        SPAN_DAYS after them (a run moves forward: the span serves the days to come). A new span
        starts as far before the last day asked as any call has reached, so that calls asking for
        fewer days before it and calls asking for more share it; the values of days held in both
        spans are kept, and only the other days are read (one query for all the fields held)."""
        lo, hi = self.span
        self.reach = max(self.reach, last - first)
        if lo <= first and last < hi:
            return
        new_lo = max(0, last - self.reach)
        new_hi = min(len(self.calendar), last + 1 + SPAN_DAYS)
        fits = PANEL_BUDGET // max(1, 8 * len(self.ids) * len(NAV_FIELDS))
        if self.run_end is not None and last < self.run_end:
            # to the run's end, as far as a span of the fields read together fits the budget
            new_hi = max(new_hi, min(self.run_end, new_lo + fits))
        if self.run_end is not None:
            new_lo, new_hi = self._to_rows(new_lo, new_hi, fits)
        keep_lo, keep_hi = max(lo, new_lo), min(hi, new_hi)
        held, self.fields = self.fields, {}
        mask, self.published_days = self.published_days, None
        self.span = (new_lo, new_hi)
        self.status = None
        if (not held and mask is None) or keep_lo >= keep_hi:
            return
        names = list(held)
        width = new_hi - new_lo
        grown = {name: np.empty((len(self.ids), width)) for name in names}
        grown_mask = None if mask is None else np.empty((len(self.ids), width), bool)
        for name in names:
            grown[name][:, keep_lo - new_lo : keep_hi - new_lo] = held[name][
                :, keep_lo - lo : keep_hi - lo
            ]
        if grown_mask is not None and mask is not None:
            grown_mask[:, keep_lo - new_lo : keep_hi - new_lo] = mask[
                :, keep_lo - lo : keep_hi - lo
            ]
        for a, b in ((new_lo, keep_lo), (keep_hi, new_hi)):
            if a < b:
                read = self._read(a, b, names, grown_mask is not None)
                for name in names:
                    grown[name][:, a - new_lo : b - new_lo] = read[name]
                if grown_mask is not None:
                    grown_mask[:, a - new_lo : b - new_lo] = read["published"]
        for array in grown.values():
            array.flags.writeable = False
        if grown_mask is not None:
            grown_mask.flags.writeable = False
        self.fields, self.published_days = grown, grown_mask

    def _to_rows(self, lo: int, hi: int, fits: int) -> tuple[int, int]:
        """A run's span [lo, hi) widened to the funds' first and last net-value rows, by at most a
        tenth of its days on either side and within the budget: the bars of a fund whose rows the
        span holds are built from it (see ``held_rows``), with no read of their own."""
        spans = self.row_spans()
        if spans is None or not len(self.ids):
            return lo, hi
        first, last, counts = spans
        have = counts > 0
        if not have.any():
            return lo, hi
        allowed = (hi - lo) // 10
        wide_lo = max(int(first[have].min()), lo - allowed, 0)
        wide_hi = min(int(last[have].max()) + 1, hi + allowed, len(self.calendar))
        wide_lo, wide_hi = min(lo, wide_lo), max(hi, wide_hi)
        if wide_hi - wide_lo > fits:
            return lo, hi
        return wide_lo, wide_hi

    def row_spans(self) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
        """Each fund's first and last calendar position of its net-value rows in the day-bar
        store's request window, and their number (0 for none); read once per run; None when the
        data client cannot tell."""
        if self._row_spans is None:
            found = client_adapter.nav_spans(self.ids)
            if found is None:
                self._row_spans = False
            else:
                rows, starts, ends, counts = found
                days = self._day_starts()
                first = np.zeros(len(self.ids), dtype=np.int64)
                last = np.full(len(self.ids), -1, dtype=np.int64)
                number = np.zeros(len(self.ids), dtype=np.int64)
                first[rows] = np.searchsorted(days, starts, side="left")
                last[rows] = np.searchsorted(days, ends, side="right") - 1
                number[rows] = counts
                ends_ns = np.zeros(len(self.ids), dtype=np.int64)
                ends_ns[rows] = ends
                self._row_spans = (first, last, number, ends_ns)
        if isinstance(self._row_spans, bool):
            return None
        first, last, number, _ = self._row_spans
        return first, last, number

    def held_rows(
        self, order_book_id: str, names: Iterable[str]
    ) -> tuple[np.ndarray, dict[str, np.ndarray]] | None:
        """The fund's net-value rows as the panels hold them: their dates (int64 nanoseconds) and
        the fields ``names`` (float64, one value a row); None unless the panels hold each of those
        fields and every one of the fund's rows in the day-bar store's request window (none
        outside the span, none on a day off the calendar, none without a value the panels can
        see)."""
        k = self.position.get(order_book_id)
        wanted = list(names)
        if k is None or any(name not in self.fields for name in wanted):
            return None
        spans = self.row_spans()
        if spans is None:
            return None
        first, last, counts = (int(a[k]) for a in spans)
        lo, hi = self.span
        if counts == 0 or first < lo or last >= hi or last < first:
            return None
        cut = slice(first - lo, last - lo + 1)
        # a cell is a row when any field held has a value there (or the fund published that day)
        seen = np.zeros(last - first + 1, dtype=bool)
        for values in self.fields.values():
            seen |= ~np.isnan(values[k, cut])
        if self.published_days is not None:
            seen |= self.published_days[k, cut]
        at = np.flatnonzero(seen)
        if len(at) != counts:
            return None
        dates = self._day_starts()[first + at]
        assert isinstance(self._row_spans, tuple)
        # rows dated at other times than midnight are not the panels' days
        if dates[-1] != self._row_spans[3][k]:
            return None
        columns = {
            name: np.ascontiguousarray(self.fields[name][k, cut][at]) for name in wanted
        }
        return dates, columns

    def _day_starts(self) -> np.ndarray:
        """The calendar's days as int64 nanoseconds at midnight (the panels hold values by day)."""
        if self._days_ns is None:
            nanos = self.calendar.as_unit("ns").asi8
            self._days_ns = nanos - nanos % _NS_PER_DAY
        return self._days_ns

    def with_status(self) -> np.ndarray:
        """Whether each fund has trading-status rows in the day-bar store's request window."""
        self.bar_days()
        assert self._with_status is not None
        return self._with_status

    def _read(
        self, a: int, b: int, names: Sequence[str], mask: bool
    ) -> dict[str, np.ndarray]:
        """The fields ``names`` of calendar days [a, b) in one query, with ``mask`` also whether
        each fund published on each day (under ``"published"``)."""
        days = self.calendar[a:b]
        if mask:
            return client_adapter.published_panel(self.ids, days, names)
        return client_adapter.nav_panel(self.ids, days, list(dict.fromkeys(names)))

    def hold(self, first: int, last: int, fields: Sequence[str], mask: bool) -> None:
        """Hold ``fields`` (and with ``mask`` the days each fund published) over a span covering
        [first, last], whatever is not held read in one query."""
        self._cover(first, last)
        wanted = [f for f in dict.fromkeys(fields) if f not in self.fields]
        mask = mask and self.published_days is None
        if not wanted and not mask:
            return
        lo, hi = self.span
        read = self._read(lo, hi, wanted, mask)
        if mask:
            published = read["published"]
            published.flags.writeable = False
            self.published_days = published
        for name in wanted:
            array = read[name]
            array.flags.writeable = False
            self.fields[name] = array

    def values(
        self, field: str, first: int, last: int, *more: str
    ) -> tuple[np.ndarray, int]:
        """Every fund's ``field`` (funds x span days) and the span's first day, covering
        [first, last]; ``more`` fields are read with it, in the same query, when not held."""
        self.hold(first, last, (field, *more), False)
        return self.fields[field], self.span[0]

    def published(self, first: int, last: int) -> tuple[np.ndarray, int]:
        """Whether each fund published a net value or a daily profit on each day of the span
        (funds x span days), and the span's first day, covering [first, last]."""
        self.hold(first, last, (), True)
        assert self.published_days is not None
        return self.published_days, self.span[0]

    def statuses(self, first: int, last: int) -> tuple[np.ndarray, int]:
        """Every fund's last published subscription status (codes into ``words``, -1 none) on
        each day of the span, covering [first, last]."""
        self._cover(first, last)
        if self.status is None:
            lo, hi = self.span
            self.status, self.words = client_adapter.status_panel(
                self.ids, self.calendar[lo:hi]
            )
        return self.status, self.span[0]

    def bar_days(self) -> tuple[np.ndarray, np.ndarray]:
        """Each fund's first and last calendar position on which it can have a bar (the
        tradable-day rule of ``navseries_depot``: the span of its status rows; the whole calendar
        for a fund without status rows), read once per run."""
        if self._bar_days is None:
            first = np.zeros(len(self.ids), dtype=np.int64)
            last = np.full(len(self.ids), len(self.calendar) - 1, dtype=np.int64)
            days = self.calendar.as_unit("ns").asi8
            rows, starts, ends = client_adapter.status_spans(self.ids)
            first[rows] = np.searchsorted(days, starts, side="left")
            last[rows] = np.searchsorted(days, ends, side="right") - 1
            self._with_status = np.zeros(len(self.ids), dtype=bool)
            self._with_status[rows] = True
            self._bar_days = (first, last)
        return self._bar_days

    def lookup(self, order_book_ids: Any) -> np.ndarray:
        """Panel rows of the funds asked (a fund id, or several: each once, in the order first
        given); a clear error for anything that is not a known fund."""
        items = [order_book_ids] if isinstance(order_book_ids, str) else order_book_ids
        try:
            items = items if isinstance(items, list | tuple) else list(items)
            rows = np.fromiter(
                map(self.position.get, items, itertools.repeat(-1)),
                dtype=np.int64,
                count=len(items),
            )
        except TypeError:  # not a sequence, or an item that is no id at all
            raise ValueError(
                "order_book_ids must be a fund id or a list of them, got {!r}".format(
                    order_book_ids
                )
            ) from None
        if (rows < 0).any():
            missing = items[int(np.flatnonzero(rows < 0)[0])]
            raise ValueError("unknown fund: {!r}".format(missing))
        seen = np.zeros(len(self.ids), dtype=bool)
        seen[rows] = True
        if np.count_nonzero(seen) < len(
            rows
        ):  # a fund asked twice: kept where first asked
            _, first = np.unique(rows, return_index=True)
            rows = rows[np.sort(first)]
        return rows


def _run_end(calendar: pd.DatetimeIndex, window: tuple[Any, Any] | None) -> int | None:
    """The calendar position after the run's last day; None when the run's days are unknown."""
    if window is None or window[1] is None:
        return None
    end = pd.Timestamp(window[1]).normalize().as_unit("ns")
    return int(calendar.as_unit("ns").searchsorted(end, side="right"))


def _day_array(days: Iterable[Any], missing: str) -> np.ndarray:
    """Days as day numbers (since 1970-01-01); ``missing`` stands for a day not given."""
    return np.array(
        [
            np.datetime64(
                missing if d is None or d != d else pd.Timestamp(d).date(), "D"
            )
            for d in days
        ],
        dtype="datetime64[D]",
    ).astype(np.int64)


def panels(what: str) -> Panels:
    """The run's panels, made on first use in each run and kept in its run object; ``what`` the
    strategy asks (named by a clear error on a host without a trading calendar)."""
    env = Environment.get_instance()
    run = FundRun.of(env)
    held = None if run is None else run.panels
    if held is None:
        held = Panels(
            trading_calendar(env, what), fund_instruments(env), run_window(env)
        )
        if run is not None:
            run.panels = held
    found: Panels = held
    return found


def _today() -> pd.Timestamp:
    day: pd.Timestamp = pd.Timestamp(
        today(Environment.get_instance(), "the universe's questions")
    )
    return day.normalize()


def _day_number(day: pd.Timestamp) -> int:
    return int(np.datetime64(day.date(), "D").astype(np.int64))


def _previous_day(p: Panels) -> int:
    """Calendar position of the last trading day before today; -1 when there is none."""
    return int(p.calendar.searchsorted(_today(), side="left")) - 1


def _universe_rows(p: Panels, fund_type: str | None, tradable: bool) -> np.ndarray:
    today = _day_number(_today())
    keep = (p.listed <= today) & (p.de_listed >= today)
    if fund_type is not None:
        keep &= p.fund_type == fund_type
    last = _previous_day(p)
    if last < 0:
        return np.empty(0, dtype=np.int64)
    first = max(0, last - RECENT_DAYS + 1)
    mask, lo = p.published(first, last)
    published = mask[:, first - lo : last - lo + 1]
    # only values on days the fund can have a bar count (the tradable-day rule)
    bar_first, bar_last = p.bar_days()
    days = np.arange(first, last + 1)
    published = published & (days >= bar_first[:, None]) & (days <= bar_last[:, None])
    keep &= published.any(axis=1)
    if tradable:
        codes, lo = p.statuses(first, last)
        halted = [k for k, word in enumerate(p.words) if word in HALT_STATUSES]
        keep &= ~np.isin(codes[:, last - lo], halted)
    return np.flatnonzero(keep).astype(np.int64)


def fund_universe(fund_type: str | None = None, tradable: bool = True) -> list[str]:
    """Fund ids (sorted) that a strategy can choose from today.

    The funds listed on or before today and not de-listed before it that published a net value
    (or, for a money-market fund, a daily profit) on one of the last 10 trading days before today;
    with ``tradable``, only those whose last published subscription status accepts
    subscriptions (a fund that never published one is kept). ``fund_type`` as the data service
    names it.
    """
    tradable = check_switch("tradable", tradable)
    p = panels("fund_universe")
    return [p.ids[k] for k in _universe_rows(p, fund_type, tradable).tolist()]


def fund_history(
    order_book_ids: str | Iterable[str],
    count: int,
    field: str = "adjusted_net_value",
) -> pd.DataFrame:
    """The funds' ``field`` on the last ``count`` trading days before today.

    Rows: the trading days (a DatetimeIndex named ``date``), fewer at the start of the calendar;
    columns: the fund ids, in the order given; NaN where a fund published nothing that day.
    """
    field = check_field(field)
    if isinstance(count, bool) or not isinstance(count, int | np.integer) or count < 1:
        raise ValueError(
            "count must be a whole number of days, at least 1, got {!r}".format(count)
        )
    count = check_days("count", count)
    p = panels("fund_history")
    rows = p.lookup(order_book_ids)
    last = _previous_day(p)
    first = max(0, last - int(count) + 1)
    columns = p.index[rows]
    if last < 0:
        empty = np.empty((0, len(rows)))
        return pd.DataFrame(
            empty, index=pd.DatetimeIndex([], name="date"), columns=columns
        )
    values, lo = p.values(field, first, last)
    block = values[rows, first - lo : last - lo + 1]
    index = pd.DatetimeIndex(p.calendar[first : last + 1], name="date")
    return pd.DataFrame(block.T, index=index, columns=columns, copy=False)


def fund_metrics(
    order_book_ids: str | Iterable[str] | None = None,
    window: int = 250,
    metrics: str | Iterable[str] | None = None,
    field: str = "adjusted_net_value",
    min_periods: int | None = None,
) -> pd.DataFrame:
    """Trailing metrics of the funds (default: ``fund_universe()``) as of the previous trading day.

    Over the returns of the last ``window`` trading days before today (from the values of
    ``window`` + 1 days): total_return, annual_return, annual_volatility, sharpe_ratio,
    sortino_ratio, max_drawdown (the depth below the running peak, a positive share) and calmar_ratio, annualised with the
    calendar's trading days per year. A day without a value has no return; the change across it
    is one return, on the day the values resume. Fewer than ``min_periods`` returns (default: the
    whole window) give NaN. Index: the fund ids (``order_book_id``); columns: the metrics asked.
    """
    window, min_periods = check_window(window, min_periods)
    names = check_metrics(metrics)
    field = check_field(field, RETURN_FIELDS)
    p = panels("fund_metrics")
    last = _previous_day(p)
    if last >= 0:  # the values and the universe's days in one read
        p.hold(max(0, last - window), last, (field,), order_book_ids is None)
    rows = (
        _universe_rows(p, None, True)
        if order_book_ids is None
        else p.lookup(order_book_ids)
    )
    index = p.index[rows].rename("order_book_id")
    if last < 0 or len(rows) == 0:
        return pd.DataFrame(math.nan, index=index, columns=names)
    values, lo = p.values(field, max(0, last - window), last)
    out = core_metrics(
        values,
        rows,
        np.array([last - lo], dtype=np.int64),
        window,
        min_periods,
        p.ppy,
        p.ids,
        p.calendar[lo:],
        field,
    )[0]
    picked = [METRICS.index(name) for name in names]
    return pd.DataFrame(out[picked].T, index=index, columns=names)
