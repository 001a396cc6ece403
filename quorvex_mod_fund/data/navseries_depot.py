"""Day bars of public funds, built from their published net values and trading status.

The tradable-day rule (one rule for the bars and for ``fund_universe``): a fund's bar days are its
net-value days from the first to the last day of its status rows. A net-value day inside that span
without a status row of its own keeps its net value, with an empty status and no limits (nothing
was published that day: no side is halted by it); net-value days before the first or after the last
status row are left out, as the join of net values and status leaves them out (one warning per
fund names them). A fund the client publishes no status for (no status query, or a refused one)
has a bar on every net-value day. ``universe`` counts a fund's value days by the same rule.

Within a run whose strategy has read panels of published values (``universe.Panels``), a fund
without status rows whose every net-value row the panels hold, with every field its bars read, has
its bars built from those rows: no read of its own. Any other fund is read for itself; the bars
are the same bytes either way.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from functools import lru_cache
from typing import Any

import numpy as np
import pandas as pd
from lumerac.share.errors import BadRequest
from quorvex.data.base_data_source.storage_interface import AbstractDayBarStore
from quorvex.environment import Environment
from quorvex.utils.datetime_func import convert_date_to_int

from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.host_adapter import run_window, running_env, system_warning
from quorvex_mod_fund.texts import NAV_TYPE_ERROR

from . import client_adapter
from .bar_assembly import BarRecipe, record_dtype
from .bar_rules import (
    CodedTexts,
    Column,
    ColumnOrNaN,
    Constant,
    DateIndex,
    FieldMap,
    FieldRule,
    FundColumns,
    IsNaN,
    NaN,
    Shifted,
    StatusText,
    Suspended,
)

#: The data client has no net values, or no status rows, of the fund (formatted with its id).
_NO_NET_VALUES = "基金标的{} 在lumera.fund.get_nav无数据"
_NO_STATUS = "基金标的{} 在lumera.fund.get_transaction_status数据"
#: An undated row (NaT) as nanoseconds.
_NAT = np.iinfo(np.int64).min
#: Price fields of an accrued-daily fund; with an exchange listing they are quoted at 100.
_PRICE_FIELDS = ("open", "high", "low", "close", "prev_close")


class BaseFundDayBarStore(AbstractDayBarStore, ABC):
    """基金日线信息"""

    FIELD_MAP = {
        "datetime": ("<u8", DateIndex()),
        "volume": ("<f8", NaN()),
        "total_turnover": ("<f8", NaN()),
        "limit_up": ("<f8", NaN()),
        "limit_down": ("<f8", NaN()),
        "subscribe_upper_limit": ("<f8", ColumnOrNaN("subscribe_upper_limit")),
        "subscribe_lower_limit": ("<f8", ColumnOrNaN("subscribe_lower_limit")),
        "redeem_lower_limit": ("<f8", ColumnOrNaN("redeem_lower_limit")),
    }

    FIELD_MAP_ACCRUED_DAILY = {
        **FIELD_MAP,
        "open": ("<u8", Constant(1)),
        "high": ("<f8", Constant(1)),
        "low": ("<f8", Constant(1)),
        "close": ("<f8", Constant(1)),
        "prev_close": ("<f8", Constant(1)),
        "isnan": ("<f8", IsNaN("daily_profit")),
        "daily_profit": ("<f8", Column("daily_profit")),
        "weekly_yield": ("<f8", Column("weekly_yield")),
    }

    START_DATE = "20050104"
    END_DATE = "29991231"

    def __init__(self, fund_nav_type: str) -> None:
        self._nav_type_map = {
            "unit": "unit_net_value",
            "adjusted": "adjusted_net_value",
        }
        try:
            self._nav_type = self._nav_type_map[fund_nav_type]
        except (KeyError, TypeError):
            raise KeyError(NAV_TYPE_ERROR.format(fund_nav_type)) from None
        #: Funds whose bars have been built (the memo below holds them while it has room).
        self._built: set[str] = set()
        #: The field maps in use, made ready for the engine, by (accrued daily, priced at 100, with
        #: status, net-value column); each with the class map it was made from.
        self._recipes: dict[
            tuple[bool, bool, bool, str], tuple[FieldMap, BarRecipe]
        ] = {}

    def has_bars(self, order_book_id: str) -> bool:
        """Whether the fund's bars have been built in this store."""
        return order_book_id in self._built

    def prefetch(self, order_book_ids: list[str]) -> None:
        """Ready the data of funds whose bars are about to be built, in one read where the source
        can batch it; the bars are the same either way (here: nothing to ready)."""

    @abstractmethod
    def get_nav(self, order_book_id: str) -> pd.DataFrame:
        raise NotImplementedError

    def nav_columns(self, order_book_id: str) -> FundColumns | None:
        """The fund's rows as columns, what its bars are built from: here the columns of its
        net-value frame (``get_nav``); None when it has none."""
        frame = self.get_nav(order_book_id)
        if frame is None:
            return None
        return FundColumns.of_frame(frame)

    def _bar_columns(self, order_book_id: str) -> FundColumns | None:
        """The columns the fund's bars are built from: ``nav_columns``."""
        return self.nav_columns(order_book_id)

    def _nav_field_entries(self) -> dict[str, tuple[str, FieldRule]]:
        """Price fields of an ordinary fund, read from the configured net-value column when applied."""
        nav_column = self._current_nav_type
        return {
            "open": ("<f8", Column(nav_column)),
            "high": ("<f8", Column(nav_column)),
            "low": ("<f8", Column(nav_column)),
            "close": ("<f8", Column(nav_column)),
            "prev_close": ("<f8", Shifted(nav_column)),
            "isnan": ("<f8", IsNaN(nav_column)),
        }

    def _current_nav_type(self) -> str:
        return self._nav_type

    @staticmethod
    def _status_field_entries() -> dict[str, tuple[str, FieldRule]]:
        return {
            "suspended": ("bool", Suspended()),
            "subscribe_status": ("S10", StatusText("subscribe_status")),
            "redeem_status": ("S10", StatusText("redeem_status")),
        }

    def _field_map(
        self, accrued_daily: bool, listed: bool, status: bool
    ) -> dict[str, tuple[str, Any]]:
        """The field map of a fund: a copy of the class's map for its kind, the price entries of an
        ordinary fund, the status entries when it has status; prices at 100 for an accrued-daily fund
        with an exchange listing."""
        if accrued_daily:
            field_map = dict(self.FIELD_MAP_ACCRUED_DAILY)
        else:
            field_map = {**self.FIELD_MAP, **self._nav_field_entries()}
        if status:
            field_map.update(self._status_field_entries())
        if accrued_daily and listed:
            for name in _PRICE_FIELDS:
                if name in field_map:
                    field_map[name] = (field_map[name][0], Constant(100))
        return field_map

    def _recipe(self, accrued_daily: bool, listed: bool, status: bool) -> BarRecipe:
        """The fund's field map made ready for the engine: made once per kind of fund and kept while
        the class's map it comes from is unchanged."""
        key = (accrued_daily, listed, status, self._nav_type)
        base = self.FIELD_MAP_ACCRUED_DAILY if accrued_daily else self.FIELD_MAP
        kept = self._recipes.get(key)
        if kept is not None and kept[0] == base:
            return kept[1]
        recipe = BarRecipe(self._field_map(accrued_daily, listed, status))
        self._recipes[key] = (dict(base), recipe)
        return recipe

    @lru_cache(maxsize=2048)  # noqa: B019  (the bar memo: per store and fund, shared by subclasses)
    def get_bars(self, order_book_id: str) -> np.ndarray:
        self._built.add(order_book_id)
        columns = self._bar_columns(order_book_id)
        if columns is None or len(columns) == 0:
            return np.empty(0, dtype=record_dtype(self.FIELD_MAP))

        # a fund instrument (paper_registry.FundInstrument)
        instrument: Any = Environment.get_instance().get_instrument(order_book_id)
        accrued_daily = bool(instrument.accrued_daily)
        recipe = self._recipe(
            accrued_daily,
            accrued_daily and bool(instrument.exchange),
            "subscribe_status" in columns,
        )
        return recipe.assemble(columns, order_book_id)


class LumeraFundDayBarStore(BaseFundDayBarStore):
    """基金日线信息 lumera 版本"""

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if "get_nav" in cls.__dict__ and "nav_columns" not in cls.__dict__:
            # a store with a net-value frame of its own builds its bars from that frame
            cls.nav_columns = BaseFundDayBarStore.nav_columns  # type: ignore[method-assign,assignment]

    def __init__(self, fund_nav_type: str, investor: str = "institution") -> None:
        super().__init__(fund_nav_type)
        #: Funds whose net-value days left out by the join have been reported.
        self._dropped_warned: set[str] = set()
        #: Funds whose rows the data client has been asked to read ahead.
        self._readied: set[str] = set()
        if investor not in ("institution", "retail"):
            raise ValueError(
                "investor(投资者身份)可选为institution(机构)/retail(个人)，当前为{}".format(
                    investor
                )
            )
        self.investor = investor

    def get_nav(self, order_book_id: str) -> pd.DataFrame:
        return self._joined(order_book_id).to_frame()

    def nav_columns(self, order_book_id: str) -> FundColumns:
        """The fund's net values joined with its trading status (``get_nav``'s rows), as columns
        read through the client adapter: the client's own columns when it offers them, else its
        frames' columns."""
        return self._joined(order_book_id)

    def _joined(self, order_book_id: str) -> FundColumns:
        nav = client_adapter.bar_nav(order_book_id, self.START_DATE, self.END_DATE)
        if nav is None:
            raise ValueError(_NO_NET_VALUES.format(order_book_id))
        if not client_adapter.has_status_query():
            return nav
        try:
            status = self._status_columns(order_book_id)
        except BadRequest:
            return nav
        return self._join(order_book_id, nav, status)

    def _join(
        self, order_book_id: str, nav: FundColumns, status: FundColumns
    ) -> FundColumns:
        """The tradable-day rule: every net-value day within the status rows' span, in the net
        values' order, a day without a status row of its own with an empty status and no limits;
        net-value columns first, then the status columns."""
        assert (
            nav.dates is not None and status.dates is not None
        )  # the adapter dates them
        clash = [name for name in status.columns if name in nav.columns]
        if clash:
            raise ValueError(
                "fund {}: its net values and its trading status both have the columns {}".format(
                    order_book_id, ", ".join(clash)
                )
            )
        nav_dates, days = nav.dates, status.dates
        order = None
        if len(days) > 1 and not (days[1:] > days[:-1]).all():
            order = np.argsort(days, kind="stable")
            days = days[order]
            twice = np.flatnonzero(days[1:] == days[:-1])
            twice = twice[days[twice] != _NAT]
            if len(twice):
                raise ValueError(
                    "fund {}: its trading status has more than one row for {:%Y-%m-%d}".format(
                        order_book_id, pd.Timestamp(int(days[twice[0]]))
                    )
                )
        # undated rows sort first
        dated = int(np.searchsorted(days, _NAT, side="right"))
        if order is None and dated == 0 and np.array_equal(nav_dates, days):
            return FundColumns(nav_dates, {**nav.columns, **status.columns})
        if dated == len(days):  # no status row has a date: no day is inside their span
            inside = np.zeros(len(nav_dates), dtype=bool)
        else:
            inside = (nav_dates >= days[dated]) & (nav_dates <= days[-1])
        columns: dict[str, Any]
        if inside.all():
            dates = nav_dates
            columns = dict(nav.columns)
        else:
            self._warn_dropped(order_book_id, nav_dates[~inside].view("datetime64[ns]"))
            rows = np.flatnonzero(inside)
            dates = nav_dates[rows]
            columns = {name: values[rows] for name, values in nav.columns.items()}
        at = dated + np.searchsorted(days[dated:], dates)
        found = days[np.minimum(at, len(days) - 1)] == dates
        status_rows = at[found] if order is None else order[at[found]]
        for name, values in status.columns.items():
            columns[name] = _take(values, status_rows, found)
        return FundColumns(dates, columns)

    def _warn_dropped(self, order_book_id: str, dropped: Any) -> None:
        """Says once per fund how many net-value days in the run's window the join leaves out."""
        if order_book_id in self._dropped_warned:
            return
        self._dropped_warned.add(order_book_id)
        dates = pd.DatetimeIndex(dropped)
        run = run_window(running_env())
        if run is not None:
            start, end = pd.Timestamp(run[0]), pd.Timestamp(run[1])
            dates = dates[(dates >= start) & (dates <= end)]
            window = "from {:%Y-%m-%d} to {:%Y-%m-%d}".format(start, end)
        else:
            window = "in all"
        if len(dates):
            system_warning(
                "quorvex-mod-fund: fund {} has no trading status on {} of its net-value days {} "
                "({:%Y-%m-%d} to {:%Y-%m-%d}); they are left out of its bars".format(
                    order_book_id, len(dates), window, dates[0], dates[-1]
                )
            )

    def _bar_columns(self, order_book_id: str) -> FundColumns | None:
        """The fund's rows for its bars: from the run's panels when they hold every one of them
        (``_held_columns``), else ``nav_columns``; the same columns the bars read either way."""
        held = self._held_columns(order_book_id)
        return held if held is not None else self.nav_columns(order_book_id)

    def _panels(self) -> Any:
        """The run's panels (``universe.Panels``) when a fund's bars can be built from them: a store
        of this class's own reads (not a derived one's) in a run whose strategy read them."""
        cls = type(self)
        for name in ("get_nav", "nav_columns", "_joined", "_status_columns"):
            if getattr(cls, name) is not getattr(LumeraFundDayBarStore, name):
                return None
        if (self.START_DATE, self.END_DATE) != (
            client_adapter.START_DATE,
            client_adapter.END_DATE,
        ):
            return None
        env = running_env()
        run = None if env is None else FundRun.of(env)
        return None if run is None else run.panels

    def _held_columns(self, order_book_id: str) -> FundColumns | None:
        """The fund's net values as the run's panels hold them, when they hold every row and every
        field its bars read and the fund has no trading status to join (what ``nav_columns``
        answers, restricted to those fields); None otherwise."""
        panels = self._panels()
        held = None if panels is None else self._held_rows(panels, order_book_id)
        if held is None:
            return None
        if client_adapter.has_status_query():
            try:
                self._status_columns(order_book_id)
            except BadRequest:
                pass  # refused: the bars are the net values alone
            else:
                return None  # status rows to join: the fund's own rows are read
        dates, columns = held
        return FundColumns(dates, columns)

    def _held_rows(
        self, panels: Any, order_book_id: str
    ) -> tuple[np.ndarray, dict[str, np.ndarray]] | None:
        """The fund's rows with the fields its bars read, from the panels (``Panels.held_rows``)."""
        if order_book_id not in panels.position:
            return None
        instrument: Any = Environment.get_instance().get_instrument(order_book_id)
        if instrument is None:
            return None
        accrued_daily = bool(instrument.accrued_daily)
        names = self._recipe(
            accrued_daily, accrued_daily and bool(instrument.exchange), False
        ).reads(client_adapter.NAV_FIELDS)
        if names is None or not names <= set(client_adapter.NAV_FIELDS):
            return None
        found: tuple[np.ndarray, dict[str, np.ndarray]] | None = panels.held_rows(
            order_book_id, [n for n in client_adapter.NAV_FIELDS if n in names]
        )
        return found

    def prefetch(self, order_book_ids: list[str]) -> None:
        """Ask the data client to read in one batch the rows of the funds whose bars are not built
        yet and are not held by the run's panels, when it can (the per-fund reads that follow are
        then answered from memory)."""
        if not client_adapter.has("lumerac.fund.prefetch"):
            return
        missing = [
            oid
            for oid in dict.fromkeys(order_book_ids)
            if oid not in self._built and oid not in self._readied
        ]
        panels = self._panels()
        if panels is not None and missing:
            held = {oid for oid in missing if self._panels_hold(panels, oid)}
            self._readied.update(
                held
            )  # the panels hold their rows: nothing to read ahead
            missing = [oid for oid in missing if oid not in held]
        if len(missing) > 1:
            self._readied.update(missing)  # asked once: the client holds them
            client_adapter.prefetch(missing)

    def _panels_hold(self, panels: Any, order_book_id: str) -> bool:
        """Whether the panels hold the rows of the fund's bars as far as can be told without a
        read (the configured net value's rows, no status rows): they need not be read ahead."""
        k = panels.position.get(order_book_id)
        if k is None or panels.with_status()[k]:
            return False
        return self._held_rows(panels, order_book_id) is not None

    @lru_cache(maxsize=1024)  # noqa: B019  (the status memo, per store and fund)
    def _status_columns(self, order_book_id: str) -> FundColumns:
        """The fund's trading-status rows as columns, fetched once."""
        status = client_adapter.bar_status(
            order_book_id, self.START_DATE, self.END_DATE
        )
        if status is None:
            raise ValueError(_NO_STATUS.format(order_book_id))
        return status

    @lru_cache(maxsize=1024)  # noqa: B019  (the status frames, per store and fund)
    def _get_transaction_status(self, order_book_id: str) -> pd.DataFrame:
        """The fund's trading-status frame, indexed by date: its status rows as a frame."""
        return self._status_columns(order_book_id).to_frame()

    def get_date_range(self, order_book_id: str) -> tuple[int, int]:
        columns = self.nav_columns(order_book_id)
        if columns is None or len(columns) == 0:
            raise ValueError(
                "fund {}: its net values and trading status share no date".format(
                    order_book_id
                )
            )
        index = columns.index
        return convert_date_to_int(index[0]), convert_date_to_int(index[-1])


def _take(values: Any, rows: np.ndarray, found: np.ndarray) -> Any:
    """The values of ``rows`` of a status column, at the places where ``found`` holds; a missing
    value (NaN, no text) elsewhere."""
    if isinstance(values, CodedTexts):
        return values.take(rows, None if found.all() else found)
    values = np.asarray(values)
    if found.all():
        return values[rows]
    if values.dtype.kind == "f":
        kept = np.full(len(found), np.nan, dtype=values.dtype)
    else:
        kept = np.full(len(found), None, dtype=object)
    kept[found] = values[rows]
    return kept
