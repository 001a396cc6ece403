"""Day bars of public funds, built from their published net values and trading status."""

from abc import ABC, abstractmethod
from functools import lru_cache

import lumerac
import lumerac.fund
import numpy as np
from lumerac.share.errors import BadRequest
from quorvex.data.base_data_source.storage_interface import AbstractDayBarStore
from quorvex.environment import Environment
from quorvex.utils.datetime_func import convert_date_to_int

from .bar_rules import (
    Column,
    ColumnOrNaN,
    Constant,
    DateIndex,
    IsNaN,
    NaN,
    Shifted,
    StatusText,
    Suspended,
    assemble_bars,
    record_dtype,
)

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

    def __init__(self, fund_nav_type):
        self._nav_type_map = {"unit": "unit_net_value", "adjusted": "adjusted_net_value"}
        try:
            self._nav_type = self._nav_type_map[fund_nav_type]
        except (KeyError, TypeError):
            raise KeyError(
                "mod fund 参数fund_nav_type输入错误({}),请输入:unit (单位净值) / adjusted (复权净值)".format(
                    fund_nav_type
                )
            ) from None

    @abstractmethod
    def get_nav(self, order_book_id):
        raise NotImplementedError

    def _nav_field_entries(self):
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

    def _current_nav_type(self):
        return self._nav_type

    @staticmethod
    def _status_field_entries():
        return {
            "suspended": ("bool", Suspended()),
            "subscribe_status": ("S10", StatusText("subscribe_status")),
            "redeem_status": ("S10", StatusText("redeem_status")),
        }

    @lru_cache(maxsize=2048)  # noqa: B019  (the bar memo: per store and fund, shared by subclasses)
    def get_bars(self, order_book_id):
        frame = self.get_nav(order_book_id)
        if frame is None or len(frame) == 0:
            return np.empty(0, dtype=record_dtype(self.FIELD_MAP))

        instrument = Environment.get_instance().get_instrument(order_book_id)
        accrued_daily = instrument.accrued_daily
        if accrued_daily:
            field_map = dict(self.FIELD_MAP_ACCRUED_DAILY)
        else:
            field_map = {**self.FIELD_MAP, **self._nav_field_entries()}
        if "subscribe_status" in frame.columns.to_list():
            field_map.update(self._status_field_entries())

        if accrued_daily and Environment.get_instance().get_instrument(order_book_id).exchange:
            for name in _PRICE_FIELDS:
                if name in field_map:
                    field_map[name] = (field_map[name][0], Constant(100))
        return assemble_bars(frame, field_map, order_book_id)


class LumeraFundDayBarStore(BaseFundDayBarStore):
    """基金日线信息 lumera 版本"""

    def __init__(self, fund_nav_type, investor="institution"):
        super().__init__(fund_nav_type)
        if investor not in ("institution", "retail"):
            raise ValueError(
                "investor(投资者身份)可选为institution(机构)/retail(个人)，当前为{}".format(
                    investor
                )
            )
        self.investor = investor

    def get_nav(self, order_book_id):
        frame = lumerac.fund.get_nav(
            order_book_id, start_date=self.START_DATE, end_date=self.END_DATE
        )
        if frame is None or len(frame) == 0:
            raise ValueError("基金标的{} 在lumera.fund.get_nav无数据".format(order_book_id))
        if "subscribe_status" in frame.columns.to_list():
            frame = frame.drop(columns=["subscribe_status", "redeem_status"], errors="ignore")
        if not hasattr(lumerac.fund, "get_transaction_status"):
            return frame
        try:
            status = self._get_transaction_status(order_book_id)
        except BadRequest:
            return frame
        return frame.join(status, how="inner")

    @lru_cache(maxsize=1024)  # noqa: B019  (the status memo, per store and fund)
    def _get_transaction_status(self, order_book_id):
        frame = lumerac.fund.get_transaction_status(
            order_book_id, start_date=self.START_DATE, end_date=self.END_DATE
        )
        if frame is None or len(frame) == 0:
            raise ValueError(
                "基金标的{} 在lumera.fund.get_transaction_status数据".format(order_book_id)
            )
        return frame.droplevel("order_book_id")

    def get_date_range(self, order_book_id):
        frame = self.get_nav(order_book_id)
        if len(frame) == 0:
            raise ValueError(
                "fund {}: its net values and trading status share no date".format(order_book_id)
            )
        return convert_date_to_int(frame.index[0]), convert_date_to_int(frame.index[-1])
