"""What the run reads: instruments, bars, corporate actions and the trading calendar, by id and date."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, overload

import numpy as np
import pandas as pd

from quorvex.model.bar import BarObject
from quorvex.model.instrument import Instrument
from quorvex.utils.datetime_func import to_timestamp


def unknown_instrument(order_book_id: str) -> ValueError:
    """The error of an id that is no known instrument."""
    return ValueError(f"unknown instrument: {order_book_id!r}")


class DataProxy:
    """A facade over the data source; dates may be dates, datetimes, Timestamps or YYYYMMDD / YYYY-MM-DD text."""

    def __init__(self, data_source: Any) -> None:
        self._data_source = data_source
        # the last dates asked for, their conversions and the bars made for them: a day's many
        # look-ups (strategy, matching, settlement) convert its date once and make each bar once
        self._days: list[tuple[Any, pd.Timestamp]] = []
        self._bars_by_day: dict[pd.Timestamp, dict[str, BarObject]] = {}
        # instruments found by id (instruments do not change during a run)
        self._known: dict[str, Instrument] = {}
        self._calendar_kept: tuple[pd.DatetimeIndex, np.ndarray] | None = None
        # answers of get_next_trading_date by (date, n), while the calendar is the same
        self._next_of: tuple[
            pd.DatetimeIndex | None, dict[tuple[Any, int], pd.Timestamp]
        ] = (
            None,
            {},
        )

    def _timestamp(self, dt: Any) -> pd.Timestamp:
        """``dt`` at midnight; the last two date objects asked for are converted once."""
        for given, ts in self._days:
            if given is dt:
                return ts
        ts = to_timestamp(dt)
        self._days = [self._days[-1], (dt, ts)] if self._days else [(dt, ts)]
        return ts

    def _day_bars(self, ts: pd.Timestamp) -> dict[str, BarObject]:
        """The bars made for one day; the last two days asked for are kept (a trading day reads its
        own bars and the previous day's)."""
        bars = self._bars_by_day.get(ts)
        if bars is None:
            if len(self._bars_by_day) >= 2:
                del self._bars_by_day[next(iter(self._bars_by_day))]
            bars = self._bars_by_day[ts] = {}
        return bars

    @property
    def data_source(self) -> Any:
        return self._data_source

    # instruments
    @overload  # a str is an Iterable[str] too: this one is chosen first
    def instruments(self, order_book_ids: str) -> Instrument | None: ...  # type: ignore[overload-overlap]
    @overload
    def instruments(self, order_book_ids: Iterable[str]) -> list[Instrument]: ...
    def instruments(
        self, order_book_ids: str | Iterable[str]
    ) -> Instrument | None | list[Instrument]:
        """One instrument (None when unknown) for an id or symbol; a list for a list."""
        if isinstance(order_book_ids, str):
            get_instrument = getattr(self._data_source, "get_instrument", None)
            if get_instrument is not None:
                return get_instrument(order_book_ids)
            found = self._data_source.get_instruments([order_book_ids])
            return found[0] if found else None
        return self._data_source.get_instruments(list(order_book_ids))

    def all_instruments(self, types: Iterable[Any] | None = None) -> list[Instrument]:
        return self._data_source.get_instruments(None, types)

    def _instrument(self, order_book_id: str) -> Instrument:
        ins = self._known.get(order_book_id)
        if ins is None:
            ins = self.instruments(order_book_id)
            if ins is None:
                raise unknown_instrument(order_book_id)
            self._known[order_book_id] = ins
        return ins

    # bars
    def get_bar(self, order_book_id: str, dt: Any, frequency: str = "1d") -> BarObject:
        """The instrument's bar dated ``dt``; a bar of NaN prices when there is no record that day."""
        ts = self._timestamp(dt)
        if frequency != "1d":
            ins = self._instrument(order_book_id)
            return BarObject(ins, self._data_source.get_bar(ins, ts, frequency))
        day_bars = self._day_bars(ts)
        bar = day_bars.get(order_book_id)
        if bar is None:
            ins = self._instrument(order_book_id)
            bar = day_bars[order_book_id] = BarObject(
                ins, self._data_source.get_bar(ins, ts, frequency)
            )
        return bar

    def get_closes(self, order_book_ids: list[str], dt: Any) -> list[float]:
        """Each instrument's close dated ``dt`` (NaN without a record that day): ``get_bar(id,
        dt).last`` of each, read from the data source without making bar objects."""
        get_closes = getattr(self._data_source, "get_closes", None)
        if get_closes is None:
            return [self.get_bar(oid, dt).last for oid in order_book_ids]
        ts = self._timestamp(dt)
        known = self._known
        closes: list[float] = get_closes(
            [known.get(oid) or self._instrument(oid) for oid in order_book_ids], ts
        )
        return closes

    def history_bars(
        self,
        order_book_id: str,
        bar_count: int,
        frequency: str,
        fields: str | list[str] | None,
        dt: Any,
    ) -> np.ndarray | None:
        """Up to ``bar_count`` records ending on ``dt`` (included)."""
        if frequency != "1d":
            raise ValueError(f"only day bars ('1d') are available, not {frequency!r}")
        if int(bar_count) < 1:
            raise ValueError(f"bar_count must be at least 1, got {bar_count!r}")
        ins = self._instrument(order_book_id)
        return self._data_source.history_bars(
            ins, int(bar_count), fields, to_timestamp(dt), frequency
        )

    # corporate actions
    def get_dividend(self, order_book_id: str) -> np.ndarray | None:
        return self._data_source.get_dividend(self._instrument(order_book_id))

    def get_split(self, order_book_id: str) -> np.ndarray | None:
        return self._data_source.get_split(self._instrument(order_book_id))

    # trading calendar
    @property
    def trading_calendar(self) -> pd.DatetimeIndex:
        return self._data_source.get_trading_calendar()

    def get_trading_dates(self, start_date: Any, end_date: Any) -> pd.DatetimeIndex:
        """Trading dates from ``start_date`` to ``end_date``, both included."""
        calendar = self.trading_calendar
        start, end = to_timestamp(start_date), to_timestamp(end_date)
        return calendar[(calendar >= start) & (calendar <= end)]

    def is_trading_date(self, date: Any) -> bool:
        day = to_timestamp(date)
        calendar = self.trading_calendar
        pos = int(calendar.searchsorted(day))
        return bool(pos < len(calendar) and calendar[pos] == day)

    def get_next_trading_date(self, date: Any, n: int = 1) -> pd.Timestamp:
        """The n-th trading date after ``date``; for n <= -1 count back, ``date`` itself included.

        So ``n=-1`` gives the latest trading date on or before ``date``.
        """
        n = int(n)
        if n == 0:
            raise ValueError("n must not be 0")
        calendar, values = self._calendar_values()
        if self._next_of[0] is not calendar:
            self._next_of = (calendar, {})
        kept = self._next_of[1]
        answers: dict[tuple[Any, int], pd.Timestamp] | None = kept
        try:  # a day's many trades ask for the same date
            found = kept.get((date, n))
        except TypeError:  # an unhashable date: looked up each time
            found, answers = None, None
        if found is not None:
            return found
        day = to_timestamp(date)
        # trading dates on or before day
        upto = int(values.searchsorted(day.to_datetime64(), side="right"))
        pos = upto + n - 1 if n > 0 else upto + n
        found = self._at(calendar, values, pos, day, n)
        if answers is not None:
            if len(answers) >= 64:  # a few days at a time: no growth over a run
                answers.clear()
            answers[(date, n)] = found
        return found

    def get_previous_trading_date(self, date: Any, n: int = 1) -> pd.Timestamp:
        """The n-th trading date strictly before ``date``."""
        n = int(n)
        if n < 1:
            raise ValueError(f"n must be at least 1, got {n}")
        day = to_timestamp(date)
        calendar, values = self._calendar_values()
        # trading dates strictly before day
        before = int(values.searchsorted(day.to_datetime64(), side="left"))
        return self._at(calendar, values, before - n, day, -n)

    def _calendar_values(self) -> tuple[pd.DatetimeIndex, np.ndarray]:
        """The trading calendar and its datetime64 values (kept while the calendar is the same)."""
        calendar = self.trading_calendar
        kept = self._calendar_kept
        if kept is None or kept[0] is not calendar:
            kept = self._calendar_kept = (calendar, calendar.values)
        return kept

    @staticmethod
    def _at(
        calendar: pd.DatetimeIndex,
        values: np.ndarray,
        pos: int,
        day: pd.Timestamp,
        n: int,
    ) -> pd.Timestamp:
        if not 0 <= pos < len(calendar):
            if len(calendar) == 0:
                raise ValueError("the trading calendar is empty")
            raise ValueError(
                f"no trading date {n:+d} from {day:%Y-%m-%d}: the trading calendar runs from "
                f"{calendar[0]:%Y-%m-%d} to {calendar[-1]:%Y-%m-%d}"
            )
        return pd.Timestamp(values[pos])
