"""Hand-written fakes of the host objects the plug-in's components talk to, and the end-to-end
harness of ``tests/harness.py`` as the fixture ``backtest``."""

from __future__ import annotations

import datetime
import importlib.util
import os
import sys
import types

import numpy as np
import pandas as pd
import pytest
from quorvex.environment import Environment


def _load_core_from(path: str) -> None:
    """Use the compiled core at ``path`` (the sanitizer build's) in place of the installed one."""
    import quorvex_mod_fund

    found = importlib.util.spec_from_file_location("quorvex_mod_fund._core", path)
    if found is None or found.loader is None:
        raise ImportError(f"no compiled core at {path}")
    module = importlib.util.module_from_spec(found)
    sys.modules["quorvex_mod_fund._core"] = module
    found.loader.exec_module(module)
    quorvex_mod_fund._core = module


if os.environ.get("FUNDCORE_CORE"):
    _load_core_from(os.environ["FUNDCORE_CORE"])


class FakeInstrument:
    def __init__(self, order_book_id, accrued_daily=False, exchange="", round_lot=1.0):
        self.order_book_id = order_book_id
        self.accrued_daily = accrued_daily
        self.exchange = exchange
        self.round_lot = round_lot


class FakeDataProxy:
    """Instruments by id, and a weekday calendar for trading-date look-ups."""

    def __init__(self, instruments, holidays=()):
        self._instruments = instruments
        self._holidays = {pd.Timestamp(h) for h in holidays}
        self.instrument_calls = []
        self.trading_date_calls = []

    def instruments(self, order_book_id):
        self.instrument_calls.append(order_book_id)
        return self._instruments[order_book_id]

    def _is_trading(self, day):
        return day.weekday() < 5 and day not in self._holidays

    def get_next_trading_date(self, date, n=1):
        self.trading_date_calls.append((date, n))
        day = pd.Timestamp(date)
        assert n == -1
        while not self._is_trading(day):
            day -= pd.Timedelta(days=1)
        return day


class FakeEventBus:
    def __init__(self):
        self.listeners = []
        self.published = []

    def add_listener(self, event_type, listener):
        self.listeners.append((event_type, listener))

    def publish_event(self, event):
        self.published.append(event)


class FakeEnv:
    """Just what the components read: instruments, the current bar, the event bus, the calendar."""

    def __init__(self, instruments=(), bars=None, holidays=()):
        self.instruments = {ins.order_book_id: ins for ins in instruments}
        self.bars = dict(bars or {})
        self.data_proxy = FakeDataProxy(self.instruments, holidays)
        self.event_bus = FakeEventBus()
        self.trading_dt = datetime.datetime(2024, 3, 15, 15, 0)
        self.instrument_lookups = 0

    def get_instrument(self, order_book_id):
        self.instrument_lookups += 1
        return self.instruments[order_book_id]

    def get_bar(self, order_book_id):
        return self.bars[order_book_id]

    def get_transaction_cost_decider(self, instrument_type):
        """The matcher prices each fill: free unless a test installs another decider."""
        from quorvex_mod_fund.transaction import FundTransactionDecider

        return FundTransactionDecider(0.0)


def bar(last, upper=np.nan, lower=np.nan, **fields):
    return types.SimpleNamespace(
        last=last, subscribe_upper_limit=upper, subscribe_lower_limit=lower, **fields
    )


@pytest.fixture
def fake_env(monkeypatch):
    """A fake environment, also served by ``Environment.get_instance()``."""
    env = FakeEnv()
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: env))
    return env


@pytest.fixture
def backtest(tmp_path):
    """The end-to-end harness (``tests/harness.py``) of one test: stores in its temporary folder,
    runs through the host's runner; the data client and the environment cleaned up after it."""
    from .harness import Harness

    harness = Harness(tmp_path)
    yield harness
    harness.close()
