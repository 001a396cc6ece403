"""Day bars of public funds, built from their published net values and trading status.

The tradable-day rule (one rule for the bars and for ``fund_universe``): a fund's bar days are its
net-value days from the first to the last day of its status rows. A net-value day inside that span
without a status row of its own keeps its net value, with an empty status and no limits (nothing
was published that day: no side is halted by it); net-value days before the first or after the last
status row are left out, as the join of net values and status leaves them out (one warning per
fund names them). A fund the client publishes no status for (no status query, or a refused one)
has a bar on every net-value day. ``universe`` counts a fund's value days by the same rule.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from functools import lru_cache
from typing import Any

import lumerac
import lumerac.fund
import numpy as np
import pandas as pd
from lumerac.share.errors import BadRequest
from quorvex.data.base_data_source.storage_interface import AbstractDayBarStore
from quorvex.environment import Environment
from quorvex.utils.datetime_func import convert_date_to_int

from quorvex_mod_fund.host_adapter import run_window, running_env, system_warning
from quorvex_mod_fund.texts import NAV_TYPE_ERROR

from . import client_adapter
from .bar_assembly import assemble_bars, record_dtype
from .bar_rules import (
    CodedTexts,
    Column,
    ColumnOrNaN,
    Constant,
    DateColumn,
    DateIndex,
    FieldRule,
    Frame,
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

    def has_bars(self, order_book_id: str) -> bool:
        """Whether the fund's bars have been built in this store."""
        return order_book_id in self._built

    def prefetch(self, order_book_ids: list[str]) -> None:
        """Ready the data of funds whose bars are about to be built, in one read where the source
        can batch it; the bars are the same either way (here: nothing to ready)."""

    @abstractmethod
    def get_nav(self, order_book_id: str) -> pd.DataFrame:
        raise NotImplementedError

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

    def _bar_source(self, order_book_id: str) -> Frame:
        """What the bars are built from: the net-value frame of ``get_nav``."""
        return self.get_nav(order_book_id)

    @lru_cache(maxsize=2048)  # noqa: B019  (the bar memo: per store and fund, shared by subclasses)
    def get_bars(self, order_book_id: str) -> np.ndarray:
        self._built.add(order_book_id)
        frame = self._bar_source(order_book_id)
        if frame is None or len(frame) == 0:
            return np.empty(0, dtype=record_dtype(self.FIELD_MAP))

        # a fund instrument (paper_registry.FundInstrument)
        instrument: Any = Environment.get_instance().get_instrument(order_book_id)
        accrued_daily = instrument.accrued_daily
        if accrued_daily:
            field_map = dict(self.FIELD_MAP_ACCRUED_DAILY)
        else:
            field_map = {**self.FIELD_MAP, **self._nav_field_entries()}
        if "subscribe_status" in list(frame.columns):
            field_map.update(self._status_field_entries())

        if accrued_daily and instrument.exchange:
            for name in _PRICE_FIELDS:
                if name in field_map:
                    field_map[name] = (field_map[name][0], Constant(100))
        if isinstance(frame, FundColumns) and not all(
            isinstance(rule, FieldRule) for _, rule in field_map.values()
        ):
            frame = self.get_nav(order_book_id)  # a rule of its own reads the frame
        return assemble_bars(frame, field_map, order_book_id)


class LumeraFundDayBarStore(BaseFundDayBarStore):
    """基金日线信息 lumera 版本"""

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
        frame = lumerac.fund.get_nav(
            order_book_id, start_date=self.START_DATE, end_date=self.END_DATE
        )
        if frame is None or len(frame) == 0:
            raise ValueError(_NO_NET_VALUES.format(order_book_id))
        if "subscribe_status" in frame.columns.to_list():
            frame = frame.drop(
                columns=["subscribe_status", "redeem_status"], errors="ignore"
            )
        if not hasattr(lumerac.fund, "get_transaction_status"):
            return frame
        try:
            status = self._get_transaction_status(order_book_id)
        except BadRequest:
            return frame
        first, last = status.index.min(), status.index.max()
        inside = (frame.index >= first) & (frame.index <= last)
        if not inside.all():
            self._warn_dropped(order_book_id, frame.index[~inside])
        # the tradable-day rule: every net-value day within the status rows' span, a day without
        # a row of its own with an empty status and no limits
        joined: pd.DataFrame = frame[inside].join(status, how="left")
        return joined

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

    def _stock_client(self) -> bool:
        """Whether nothing stands in between the bars and the data client's batches: get_nav, the
        status query and the client's calls are the stock ones."""
        fund = lumerac.fund
        return (
            type(self).get_nav is LumeraFundDayBarStore.get_nav
            and type(self)._get_transaction_status
            is LumeraFundDayBarStore._get_transaction_status
            and getattr(fund.get_nav, "__module__", None) == "lumerac.fund"
            and getattr(fund, "get_transaction_status", None) is not None
            and getattr(fund.get_transaction_status, "__module__", None)
            == "lumerac.fund"
            and client_adapter.has("lumerac.fund.get_nav_columns")
            and client_adapter.has("lumerac.fund.get_transaction_status_columns")
        )

    def prefetch(self, order_book_ids: list[str]) -> None:
        """Read in one batch the data client's rows of the funds whose bars are not built yet, when
        the bars come straight from its batches (the per-fund reads that follow are then answered
        from memory)."""
        if not self._stock_client() or not client_adapter.has("lumerac.fund.prefetch"):
            return
        missing = [
            oid
            for oid in dict.fromkeys(order_book_ids)
            if oid not in self._built and oid not in self._readied
        ]
        if len(missing) > 1:
            self._readied.update(missing)  # asked once: the client holds them
            client_adapter.prefetch(missing)

    def _bar_source(self, order_book_id: str) -> Frame:
        """The fund's joined columns straight from the data client's batches when nothing stands in
        between (get_nav, the status query and the client's calls are the stock ones): the same
        rows and values as the net-value frame, without building frames. Else the frame."""
        if not self._stock_client():
            return self.get_nav(order_book_id)
        nav = client_adapter.nav_columns(order_book_id, self.START_DATE, self.END_DATE)
        if nav is None:
            raise ValueError(_NO_NET_VALUES.format(order_book_id))
        columns = {name: nav.values[k] for k, name in enumerate(nav.names)}
        nav_dates = nav.dates.view(np.int64)
        try:
            status = client_adapter.status_columns(
                order_book_id, self.START_DATE, self.END_DATE
            )
        except BadRequest:
            return FundColumns(DateColumn(nav_dates), columns)
        if status is None:
            raise ValueError(_NO_STATUS.format(order_book_id))
        status_dates = status.dates.view(np.int64)
        words = tuple(status.words)
        if np.array_equal(nav_dates, status_dates):
            dates, texts, limits = nav_dates, status.texts, status.limits
        else:  # the tradable-day rule over sorted, unique dates (see get_nav)
            inside = (nav_dates >= status_dates[0]) & (nav_dates <= status_dates[-1])
            if not inside.all():
                self._warn_dropped(order_book_id, nav.dates[~inside])
            rows = np.flatnonzero(inside)
            dates = nav_dates[rows]
            at = np.searchsorted(status_dates, dates)
            found = status_dates[at] == dates  # inside the span: at is a valid row
            status_rows = at[found]
            columns = {name: values[rows] for name, values in columns.items()}
            texts = {}
            for name, codes in status.texts.items():
                kept = np.full(len(dates), -1, dtype=codes.dtype)
                kept[found] = codes[status_rows]
                texts[name] = kept
            limits = {}
            for name, values in status.limits.items():
                kept_limits = np.full(len(dates), np.nan)
                kept_limits[found] = values[status_rows]
                limits[name] = kept_limits
        if not all(codes.dtype == np.int8 for codes in texts.values()):
            return self.get_nav(order_book_id)  # more status words than int8 codes hold
        columns.update(
            {name: CodedTexts(codes, words) for name, codes in texts.items()}
        )
        columns.update(limits)
        return FundColumns(DateColumn(dates), columns)

    @lru_cache(maxsize=1024)  # noqa: B019  (the status memo, per store and fund)
    def _get_transaction_status(self, order_book_id: str) -> pd.DataFrame:
        frame = lumerac.fund.get_transaction_status(
            order_book_id, start_date=self.START_DATE, end_date=self.END_DATE
        )
        if frame is None or len(frame) == 0:
            raise ValueError(_NO_STATUS.format(order_book_id))
        return frame.droplevel("order_book_id")

    def get_date_range(self, order_book_id: str) -> tuple[int, int]:
        frame = self.get_nav(order_book_id)
        if len(frame) == 0:
            raise ValueError(
                "fund {}: its net values and trading status share no date".format(
                    order_book_id
                )
            )
        return convert_date_to_int(frame.index[0]), convert_date_to_int(frame.index[-1])
