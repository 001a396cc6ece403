"""The standard data source: instruments plus day-bar, dividend and split stores per instrument type."""

from __future__ import annotations

import abc
from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

from quorvex.const import INSTRUMENT_TYPE
from quorvex.data.base_data_source.storage_interface import (
    AbstractDayBarStore,
    AbstractDividendStore,
    AbstractSimpleFactorStore,
)
from quorvex.model.instrument import Instrument
from quorvex.utils.datetime_func import convert_date_to_date_int


class BaseDataSourceProtocol(abc.ABC):
    """What every data source of the standard kind offers; mods test a data source against it."""

    @abc.abstractmethod
    def register_instruments(self, instruments: Iterable[Instrument]) -> None: ...

    @abc.abstractmethod
    def register_day_bar_store(
        self, instrument_type: INSTRUMENT_TYPE, store: AbstractDayBarStore
    ) -> None: ...

    @abc.abstractmethod
    def register_dividend_store(
        self, instrument_type: INSTRUMENT_TYPE, store: AbstractDividendStore
    ) -> None: ...

    @abc.abstractmethod
    def register_split_store(
        self, instrument_type: INSTRUMENT_TYPE, store: AbstractSimpleFactorStore
    ) -> None: ...


NAN = float("nan")


def _date_window(stamps: np.ndarray, day: int) -> tuple[int, int]:
    """Positions [lo, hi) of the records dated on ``day`` (YYYYMMDD; records at any time of day)."""
    bounds = np.array([day * 1_000_000, (day + 1) * 1_000_000], dtype=stamps.dtype)
    lo, hi = stamps.searchsorted(bounds, side="left").tolist()
    return lo, hi


class BaseDataSource(BaseDataSourceProtocol):
    """Instruments and per-type stores registered by mods; reads bars by date from the stores."""

    def __init__(self, base_config: Any) -> None:
        self._config = base_config
        self._pending: list[Iterable[Instrument]] = []
        self._by_id: dict[str, Instrument] = {}
        self._by_symbol: dict[str, Instrument] = {}
        self._day_bar_stores: dict[INSTRUMENT_TYPE, AbstractDayBarStore] = {}
        self._dividend_stores: dict[INSTRUMENT_TYPE, AbstractDividendStore] = {}
        self._split_stores: dict[INSTRUMENT_TYPE, AbstractSimpleFactorStore] = {}
        self._calendar: pd.DatetimeIndex | None = None
        # per instrument: its bar array and a contiguous copy of its date column, for date look-ups
        # and whether it has one record on each day of the trading calendar and on no other day
        self._stamps: dict[str, tuple[np.ndarray, np.ndarray, bool]] = {}
        self._day_of: tuple[Any, int] | None = None
        # per instrument: its bar array and the positions of the day in hand
        self._day_rows: dict[str, tuple[np.ndarray, tuple[int, int]]] = {}
        # per instrument: its close on every trading day of the calendar (NaN: no record), made
        # when first asked for; the day in hand and its position in the calendar
        self._close_columns: dict[str, np.ndarray] = {}
        self._calendar_days: np.ndarray | None = None
        self._calendar_at: tuple[Any, int | None] | None = None
        # the same columns by instrument object (no id read per instrument and day), and the
        # calendar's days at midnight by position
        self._columns_by_instrument: dict[Instrument, np.ndarray] = {}
        self._calendar_index: dict[pd.Timestamp, int] | None = None

    # registration
    def register_instruments(self, instruments: Iterable[Instrument]) -> None:
        """Keep the instruments; a lazy sequence is consumed (once) when first needed."""
        self._pending.append(instruments)

    def register_day_bar_store(
        self, instrument_type: INSTRUMENT_TYPE, store: AbstractDayBarStore
    ) -> None:
        self._day_bar_stores[instrument_type] = store
        self._close_columns = {}
        self._columns_by_instrument = {}

    def register_dividend_store(
        self, instrument_type: INSTRUMENT_TYPE, store: AbstractDividendStore
    ) -> None:
        self._dividend_stores[instrument_type] = store

    def register_split_store(
        self, instrument_type: INSTRUMENT_TYPE, store: AbstractSimpleFactorStore
    ) -> None:
        self._split_stores[instrument_type] = store

    # instruments
    def _load_pending(self) -> None:
        while self._pending:
            for ins in self._pending.pop(0):
                self._by_id[ins.order_book_id] = ins
                self._by_symbol[ins.symbol] = ins

    def get_instrument(self, id_or_sym: str) -> Instrument | None:
        """One instrument by order book id or symbol, or None."""
        if self._pending:
            self._load_pending()
        return self._by_id.get(id_or_sym) or self._by_symbol.get(id_or_sym)

    def get_instruments(
        self,
        id_or_syms: Iterable[str] | None = None,
        types: Iterable[INSTRUMENT_TYPE] | None = None,
    ) -> list[Instrument]:
        """Instruments by order book id or symbol (all when None), optionally of some types only."""
        self._load_pending()
        if id_or_syms is None:
            found: list[Instrument] = list(self._by_id.values())
        else:
            found = []
            for key in id_or_syms:
                ins = self._by_id.get(key) or self._by_symbol.get(key)
                if ins is not None:
                    found.append(ins)
        if types is not None:
            wanted = set(types)
            found = [ins for ins in found if ins.type in wanted]
        return found

    # bars
    def _bars(self, instrument: Instrument) -> np.ndarray | None:
        store = self._day_bar_stores.get(instrument.type)
        if store is None:
            return None
        bars = store.get_bars(instrument.order_book_id)
        if bars is None or len(bars) == 0:
            return None
        return bars

    def _window(
        self, instrument: Instrument, bars: np.ndarray, dt: Any
    ) -> tuple[int, int]:
        """Positions of ``dt``'s day in ``bars``; the date column is copied once per bar array, the
        day converted once, and each instrument's positions found once per day."""
        if self._day_of is None or (
            self._day_of[0] is not dt and self._day_of[0] != dt
        ):
            self._day_of = (dt, convert_date_to_date_int(pd.Timestamp(dt)))
            self._day_rows = {}
        order_book_id = instrument.order_book_id
        found = self._day_rows.get(order_book_id)
        if found is not None and found[0] is bars:
            return found[1]
        cached = self._stamps.get(order_book_id)
        if cached is None or cached[0] is not bars:
            stamps = np.ascontiguousarray(bars["datetime"])
            cached = (bars, stamps, self._along_calendar(stamps))
            self._stamps[order_book_id] = cached
        if cached[
            2
        ]:  # one record on each trading day: the day's row is its calendar position
            at = self._calendar_at
            if at is None or (at[0] is not dt and at[0] != dt):
                at = self._calendar_at = (dt, self._calendar_position(dt))
            i = at[1]
            window = (
                (i, i + 1)
                if i is not None
                else _date_window(cached[1], self._day_of[1])
            )
        else:
            window = _date_window(cached[1], self._day_of[1])
        self._day_rows[order_book_id] = (bars, window)
        return window

    def get_bar(
        self, instrument: Instrument, dt: Any, frequency: str = "1d"
    ) -> np.void | None:
        """The instrument's record dated on ``dt``'s day, or None."""
        bars = self._bars(instrument)
        if bars is None:
            return None
        lo, hi = self._window(instrument, bars, dt)
        return bars[lo] if lo < hi else None

    def get_close(self, instrument: Instrument, dt: Any) -> float:
        """The close of the instrument's record dated on ``dt``'s day as a Python float; NaN without
        such a record (or without a close field)."""
        bars = self._bars(instrument)
        if bars is None:
            return NAN
        lo, hi = self._window(instrument, bars, dt)
        if lo >= hi or "close" not in (bars.dtype.names or ()):
            return NAN
        return float(bars["close"][lo])

    def get_closes(self, instruments: list[Instrument], dt: Any) -> list[float]:
        """``get_close`` of each instrument for one day, read from a close column per
        instrument laid along the trading calendar (a day off the calendar reads the bars)."""
        at = self._calendar_at
        if at is None or (at[0] is not dt and at[0] != dt):
            at = self._calendar_at = (dt, self._calendar_position(dt))
        i = at[1]
        if i is None:
            return [self.get_close(ins, dt) for ins in instruments]
        columns = self._close_columns
        by_instrument = self._columns_by_instrument
        closes = []
        for ins in instruments:
            column = by_instrument.get(ins)
            if column is None:
                column = columns.get(ins.order_book_id)
                if column is None:
                    column = columns[ins.order_book_id] = self._close_column(ins)
                by_instrument[ins] = column
            closes.append(float(column[i]))
        return closes

    def _along_calendar(self, stamps: np.ndarray) -> bool:
        """Whether the records (date-time integers) are one on each day of the trading calendar."""
        days = self._calendar_day_ints()
        return (
            days is not None
            and stamps.shape == days.shape
            and bool((np.asarray(stamps, dtype=np.int64) // 1_000_000 == days).all())
        )

    def _calendar_day_ints(self) -> np.ndarray | None:
        """The trading calendar as YYYYMMDD integers (None without a calendar), made once."""
        if self._calendar_days is None:
            try:
                calendar = self.get_trading_calendar()
            except ValueError:  # no calendar configured: the bars are read directly
                return None
            self._calendar_days = np.asarray(
                calendar.year * 10000 + calendar.month * 100 + calendar.day,
                dtype=np.int64,
            )
        return self._calendar_days

    def _calendar_position(self, dt: Any) -> int | None:
        """Position of ``dt``'s day in the trading calendar; None when it is no trading day."""
        days = self._calendar_day_ints()
        if days is None:
            return None
        if self._calendar_index is None:
            self._calendar_index = {
                pd.Timestamp(d // 10000, d // 100 % 100, d % 100): i
                for i, d in enumerate(days.tolist())
            }
        found = self._calendar_index.get(dt)  # a trading day at midnight
        if found is not None:
            return found
        day = convert_date_to_date_int(pd.Timestamp(dt))
        i = int(days.searchsorted(day))
        ok = i < len(days) and days[i] == day
        return i if ok else None

    def _close_column(self, instrument: Instrument) -> np.ndarray:
        assert self._calendar_days is not None
        days = self._calendar_days
        column = np.full(len(days), NAN)
        bars = self._bars(instrument)
        if bars is None or "close" not in (bars.dtype.names or ()):
            return column
        # the first record of each day, as get_bar reads it
        dated = np.asarray(bars["datetime"], dtype=np.int64) // 1_000_000
        if dated.shape == days.shape and bool((dated == days).all()):
            # one record on every trading day (the common case): no search
            column[:] = bars["close"]
            return column
        rows = dated.searchsorted(days, side="left")
        found = rows < len(dated)
        found[found] = dated[rows[found]] == days[found]
        column[found] = np.asarray(bars["close"], dtype=np.float64)[rows[found]]
        return column

    def history_bars(
        self,
        instrument: Instrument,
        bar_count: int,
        fields: str | list[str] | None,
        dt: Any,
        frequency: str = "1d",
    ) -> np.ndarray | None:
        """The last ``bar_count`` records up to and including ``dt``'s day (fewer when the data is shorter)."""
        bars = self._bars(instrument)
        if bars is None:
            return None
        _, hi = self._window(instrument, bars, dt)
        window = bars[max(0, hi - int(bar_count)) : hi]
        if fields is None:
            return window
        return window[fields]

    def get_date_range(self, instrument: Instrument) -> tuple[int, int] | None:
        store = self._day_bar_stores.get(instrument.type)
        return None if store is None else store.get_date_range(instrument.order_book_id)

    # corporate actions
    def get_dividend(self, instrument: Instrument) -> np.ndarray | None:
        store = self._dividend_stores.get(instrument.type)
        return None if store is None else store.get_dividend(instrument.order_book_id)

    def get_split(self, instrument: Instrument) -> np.ndarray | None:
        store = self._split_stores.get(instrument.type)
        return None if store is None else store.get_factors(instrument.order_book_id)

    # calendar
    def get_trading_calendar(self) -> pd.DatetimeIndex:
        """All trading dates, sorted, at midnight."""
        if self._calendar is None:
            calendar = getattr(self._config, "trading_calendar", None)
            if calendar is None:
                raise ValueError(
                    "no trading calendar configured (base.trading_calendar)"
                )
            self._calendar = (
                pd.DatetimeIndex(calendar).normalize().unique().sort_values()
            )
        return self._calendar

    def available_data_range(
        self, frequency: str = "1d"
    ) -> tuple[pd.Timestamp, pd.Timestamp]:
        calendar = self.get_trading_calendar()
        return calendar[0], calendar[-1]
