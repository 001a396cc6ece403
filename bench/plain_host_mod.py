"""A mod for the host alone: funds registered as plain instruments, bars made from arrays.

It reads every fund's unit net values in one panel from the store (``extra.store``), turns them into
plain day bars (date-time and close, one record per trading day, NaN where none is published) and
registers them with the host's data source, with no fund rules at all: the host's own position and
matcher. The benchmarks set it against the fund plug-in on the same trades.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from quorvex.const import INSTRUMENT_TYPE
from quorvex.data.base_data_source import BaseDataSource
from quorvex.data.base_data_source.storage_interface import AbstractDayBarStore
from quorvex.interface import AbstractMod
from quorvex.model.instrument import Instrument

BAR_DTYPE = np.dtype([("datetime", "<i8"), ("close", "<f8")])


class ArrayBars(AbstractDayBarStore):
    """Day bars of every fund held as one array each."""

    def __init__(self, bars: dict[str, np.ndarray]) -> None:
        self._bars = bars

    def get_bars(self, order_book_id: str) -> np.ndarray | None:
        return self._bars.get(order_book_id)

    def get_date_range(self, order_book_id: str) -> tuple[int, int]:
        bars = self._bars[order_book_id]
        return int(bars["datetime"][0]) // 1_000_000, int(
            bars["datetime"][-1]
        ) // 1_000_000


class PlainHostMod(AbstractMod):
    def start_up(self, env: Any, mod_config: Any) -> None:
        import lumerac
        import lumerac.fund

        cfg = env.config
        lumerac.init(str(cfg.extra.store))
        funds = lumerac.fund.all_instruments()
        ids = [str(x) for x in funds["order_book_id"]]
        calendar = pd.DatetimeIndex(cfg.base.trading_calendar)
        closes = lumerac.fund.get_nav_panel(ids, calendar, "unit_net_value")[
            "unit_net_value"
        ]
        stamps = (calendar.year * 10000 + calendar.month * 100 + calendar.day).to_numpy(
            dtype=np.int64
        ) * 1_000_000
        bars = {}
        for k, oid in enumerate(ids):
            record = np.empty(len(calendar), dtype=BAR_DTYPE)
            record["datetime"] = stamps
            record["close"] = closes[k]
            bars[oid] = record
        source = BaseDataSource(cfg.base)
        source.register_instruments(
            Instrument(
                {
                    "order_book_id": oid,
                    "symbol": oid,
                    "round_lot": 0.01,
                    "exchange": "",
                    "type": INSTRUMENT_TYPE.CS,
                    "listed_date": pd.Timestamp("1990-01-01"),
                    "de_listed_date": pd.Timestamp("2999-12-31"),
                }
            )
            for oid in ids
        )
        source.register_day_bar_store(INSTRUMENT_TYPE.CS, ArrayBars(bars))
        env.set_data_source(source)


def load_mod() -> PlainHostMod:
    return PlainHostMod()


__config__: dict[str, Any] = {}
