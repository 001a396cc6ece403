"""Fixtures of the host stand-in's tests: a fresh environment, and the host's logging put back after each test."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))  # for host_fakes

from host_fakes import CALENDAR, make_bars, make_data_source  # noqa: E402
from quorvex.data.data_proxy import DataProxy  # noqa: E402
from quorvex.environment import Environment  # noqa: E402
from quorvex.mod.quorvex_mod_sys_simulation.simulation_broker import SimulationBroker  # noqa: E402
from quorvex.portfolio import Portfolio  # noqa: E402
from quorvex.utils.config import AttrDict, default_config  # noqa: E402


@pytest.fixture
def make_env():
    """An environment over in-memory bars, with a broker and a portfolio of ``cash``."""

    def build(
        bars=None, dividends=None, splits=None, instrument_type=None, cash=10_000.0
    ):
        config = default_config()
        config.base.trading_calendar = CALENDAR
        env = Environment(config)
        bars = bars if bars is not None else {"A": make_bars({"2024-01-02": 10.0})}
        kwargs = {} if instrument_type is None else {"instrument_type": instrument_type}
        env.set_data_source(
            make_data_source(config.base, bars, dividends, splits, **kwargs)
        )
        env.data_proxy = DataProxy(env.data_source)
        env.set_broker(SimulationBroker(env, AttrDict()))
        env.portfolio = Portfolio.from_config({"STOCK": cash})
        env.portfolio.register_event(env.event_bus)
        return env

    yield build
    Environment._env = None


@pytest.fixture(autouse=True)
def _restore_host_logging():
    """The runner's command line configures the host's loggers; later tests get them back untouched."""
    import logging

    loggers = [logging.getLogger(name) for name in ("quorvex", "quorvex.user")]
    saved = [(lg, lg.level, list(lg.handlers)) for lg in loggers]
    yield
    for lg, level, handlers in saved:
        lg.setLevel(level)
        lg.handlers[:] = handlers
