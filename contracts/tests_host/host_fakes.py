"""In-memory market data for host tests, and a mod that installs it into a run."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from quorvex.api import export_as_api
from quorvex.const import INSTRUMENT_TYPE
from quorvex.core.events import EVENT, Event
from quorvex.data.base_data_source import BaseDataSource
from quorvex.data.base_data_source.storage_interface import (
    AbstractDayBarStore,
    AbstractDividendStore,
    AbstractSimpleFactorStore,
)
from quorvex.interface import AbstractMod
from quorvex.model.instrument import Instrument
from quorvex.utils.datetime_func import convert_date_to_int

# January 2024 weekdays without the 15th (a holiday)
CALENDAR = pd.bdate_range("2024-01-01", "2024-01-31").drop(pd.Timestamp("2024-01-15"))

BAR_DTYPE = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8")])
DIVIDEND_DTYPE = np.dtype(
    [
        ("ex_dividend_date", "<i8"),
        ("payable_date", "<i8"),
        ("dividend_cash_before_tax", "<f8"),
        ("round_lot", "<f8"),
    ]
)
SPLIT_DTYPE = np.dtype([("ex_date", "<i8"), ("split_factor", "<f8")])


def make_bars(closes: dict[str, float]) -> np.ndarray:
    """Day bars from {date text: close}, stamped at midnight as the stores do."""
    dates = pd.DatetimeIndex(list(closes))
    bars = np.empty(len(dates), dtype=BAR_DTYPE)
    bars["datetime"] = convert_date_to_int(dates)
    bars["close"] = list(closes.values())
    bars["open"] = bars["close"]
    return bars


class MemoryDayBarStore(AbstractDayBarStore):
    def __init__(self, bars: dict[str, np.ndarray]) -> None:
        self.bars = bars

    def get_bars(self, order_book_id: str) -> np.ndarray | None:
        return self.bars.get(order_book_id)


class MemoryDividendStore(AbstractDividendStore):
    def __init__(self, records: dict[str, list[tuple]]) -> None:
        self.records = {
            k: np.array(v, dtype=DIVIDEND_DTYPE) for k, v in records.items()
        }

    def get_dividend(self, order_book_id: str) -> np.ndarray | None:
        return self.records.get(order_book_id)


class MemorySplitStore(AbstractSimpleFactorStore):
    def __init__(self, records: dict[str, list[tuple]]) -> None:
        self.records = {k: np.array(v, dtype=SPLIT_DTYPE) for k, v in records.items()}

    def get_factors(self, order_book_id: str) -> np.ndarray | None:
        return self.records.get(order_book_id)


def make_data_source(
    base_config: Any,
    bars: dict[str, np.ndarray],
    dividends: dict[str, list[tuple]] | None = None,
    splits: dict[str, list[tuple]] | None = None,
    instrument_type: INSTRUMENT_TYPE = INSTRUMENT_TYPE.CS,
) -> BaseDataSource:
    """A data source with one instrument per bar series, all of ``instrument_type``."""
    ds = BaseDataSource(base_config)
    ds.register_instruments(
        Instrument(
            {"order_book_id": oid, "symbol": f"sym-{oid}", "type": instrument_type}
        )
        for oid in bars
    )
    ds.register_day_bar_store(instrument_type, MemoryDayBarStore(bars))
    ds.register_dividend_store(instrument_type, MemoryDividendStore(dividends or {}))
    ds.register_split_store(instrument_type, MemorySplitStore(splits or {}))
    return ds


def goto(env, day: str) -> None:
    """Make ``day`` the current trading day."""
    env.trading_dt = env.calendar_dt = pd.Timestamp(day).to_pydatetime()


def publish_trade(env, account, trade, order=None) -> None:
    env.event_bus.publish_event(
        Event(EVENT.TRADE, account=account, trade=trade, order=order)
    )


# a mod package: installs the market given in its configuration section
__config__: dict[str, Any] = {"bars": {}, "greeting": "hello"}


class FakeMarketMod(AbstractMod):
    def __init__(self) -> None:
        self.torn_down: tuple | None = None

    def start_up(self, env: Any, mod_config: Any) -> None:
        dividends = {
            k: [tuple(r) for r in v] for k, v in mod_config.get("dividends", {}).items()
        }
        env.set_data_source(
            make_data_source(env.config.base, dict(mod_config.bars), dividends)
        )

        def greet() -> str:
            return mod_config.greeting

        env.event_bus.add_listener(
            EVENT.POST_SYSTEM_INIT, lambda event: export_as_api(greet)
        )

    def tear_down(self, code: Any, exception: BaseException | None = None) -> None:
        self.torn_down = (code, exception)


def load_mod() -> FakeMarketMod:
    return FakeMarketMod()
