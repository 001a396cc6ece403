"""One backtest run from configuration to result.

A trading day T: the strategy's ``before_trading`` and ``handle_bar`` see data up to T-1 (the
last published day); then the broker matches the day's orders on T's bars, the strategy's
``after_trading`` runs, and settlement values the positions at T's prices and records the day.
Dividends and splits with ex date T are applied at the start of T, before the strategy trades.
"""

from __future__ import annotations

import importlib
import itertools
import os
import sys
import types
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from quorvex import api
from quorvex.const import DEFAULT_ACCOUNT_TYPE, EXIT_CODE, RUN_TYPE
from quorvex.core.events import EVENT, Event
from quorvex.data.base_data_source import BaseDataSource
from quorvex.data.data_proxy import DataProxy, unknown_instrument
from quorvex.environment import Environment
from quorvex.mod.quorvex_mod_sys_simulation.simulation_broker import SimulationBroker
from quorvex.mod_loader import load_mods
from quorvex.model.bar import BarObject
from quorvex.model.order import Order
from quorvex.model.trade import Trade
from quorvex.portfolio import Portfolio
from quorvex.run.progress import progress_bar
from quorvex.utils.config import DEFAULT_CONFIG, SETTLEMENTS, AttrDict, deep_merge
from quorvex.utils.datetime_func import to_timestamp
from quorvex.utils.logger import system_log

# the window asked of the data client for the trading calendar: all the dates it knows, so
# that dates before and after the run (e.g. old book-closure dates) can be resolved too
CALENDAR_WINDOW = ("19900101", "29991231")

STRATEGY_FUNCTIONS = ("init", "before_trading", "handle_bar", "after_trading")
# name prefix of the modules that strategy files run as: marks the strategy's frames in a traceback
STRATEGY_MODULE_PREFIX = "quorvex_strategy_"


@dataclass
class RunInfo:
    start_date: pd.Timestamp
    end_date: pd.Timestamp
    run_type: RUN_TYPE
    frequency: str = "1d"


class StrategyContext:
    """The strategy's ``context``: ``portfolio``, ``now`` (the trading day), ``run_info``, ``params``
    and free attributes.

    Setting ``dividend_reinvestment = True`` in ``init`` reinvests fund dividends. ``params`` holds
    the run's parameters (``--param NAME=VALUE``, a sweep's combination), readable as
    ``context.params.NAME`` or ``context.params["NAME"]``.
    """

    def __init__(
        self,
        portfolio: Portfolio,
        run_info: RunInfo,
        dividend_reinvestment: bool,
        params: Mapping[str, Any] | None = None,
    ) -> None:
        self.portfolio = portfolio
        self.run_info = run_info
        self.now: Any = None
        self.dividend_reinvestment = dividend_reinvestment
        self.params = AttrDict(params or {})

    @property
    def stock_account(self) -> Any:
        return self.portfolio.stock_account


class BarMap:
    """``bar_dict`` of ``handle_bar``: bars of one fixed day (the previous trading day) by id."""

    def __init__(self, data_proxy: DataProxy, dt: pd.Timestamp | None) -> None:
        self._data_proxy = data_proxy
        self._dt = dt
        self._cache: dict[str, BarObject] = {}

    def __getitem__(self, order_book_id: str) -> BarObject:
        bar = self._cache.get(order_book_id)
        if bar is None:
            if self._dt is None:  # the first day of the calendar: nothing published yet
                ins = self._data_proxy.instruments(order_book_id)
                if ins is None:
                    raise unknown_instrument(order_book_id)
                bar = BarObject(ins, None)
            else:
                bar = self._data_proxy.get_bar(order_book_id, self._dt)
            self._cache[order_book_id] = bar
        return bar

    def get(self, order_book_id: str, default: Any = None) -> Any:
        try:
            return self[order_book_id]
        except ValueError:
            return default


@dataclass
class RunResult:
    """What a run leaves: the daily record, trades, orders and a short summary."""

    daily: pd.DataFrame
    trades: list[Trade]
    orders: list[Order]
    summary: dict[str, Any]
    portfolio: Portfolio
    env: Environment = field(repr=False)


# configuration
def build_config(
    config: Mapping[str, Any] | None, strategy_config: Mapping[str, Any] | None = None
) -> AttrDict:
    """Defaults, then the strategy's ``__config__``, then ``config``; dates, run type and accounts normalised."""
    cfg = deep_merge(DEFAULT_CONFIG, strategy_config)
    cfg = deep_merge(cfg, config)
    for source in (
        strategy_config,
        config,
    ):  # an accounts setting replaces the default accounts
        accounts = ((source or {}).get("base") or {}).get("accounts")
        if accounts is not None:
            cfg.base.accounts = dict(accounts)
    base = cfg.base
    for key in ("start_date", "end_date"):
        if base.get(key) is None:
            raise ValueError(f"base.{key} is required")
        base[key] = to_timestamp(base[key])
    if base.start_date > base.end_date:
        raise ValueError(
            f"start date {base.start_date:%Y-%m-%d} is after end date {base.end_date:%Y-%m-%d}"
        )
    settlement = str(base.get("settlement") or "").strip().lower()
    if settlement not in SETTLEMENTS:
        raise ValueError(
            f"base.settlement must be one of {', '.join(SETTLEMENTS)}, got {base.get('settlement')!r}"
        )
    base.settlement = settlement
    base.run_type = RUN_TYPE(base.run_type)
    base.accounts = {
        DEFAULT_ACCOUNT_TYPE(k): float(v) for k, v in base.accounts.items()
    }
    return cfg


def file_not_found(what: str, path: str | os.PathLike[str]) -> FileNotFoundError:
    """The error of a file the run needs that is not there (``what``: "data store", ...)."""
    return FileNotFoundError(f"{what} not found: {str(path)!r}")


def _init_data_client(cfg: AttrDict) -> Any:
    """Open the data client's store when one is named (setting or LUMERAC_STORE); None when not needed."""
    store = cfg.extra.get("store") or os.environ.get("LUMERAC_STORE")
    if not store:
        return None
    path = Path(store)
    if not path.is_file():
        raise file_not_found("data store", path)
    import lumerac

    lumerac.keep_open(
        str(path)
    )  # runs one after another share the connection and its batches
    return lumerac


def _load_trading_calendar() -> pd.DatetimeIndex:
    import lumerac

    return pd.DatetimeIndex(
        pd.to_datetime(list(lumerac.get_trading_dates(*CALENDAR_WINDOW)))
    )


# strategies
def _strategy_functions(strategy: Any) -> dict[str, Callable[..., Any]]:
    if isinstance(strategy, Mapping):
        funcs = {k: strategy.get(k) for k in STRATEGY_FUNCTIONS}
    else:
        funcs = {k: getattr(strategy, k, None) for k in STRATEGY_FUNCTIONS}
    for name, func in funcs.items():
        if func is not None and not callable(func):
            raise TypeError(f"strategy {name} is not callable")
    return {k: f for k, f in funcs.items() if f is not None}


def _strategy_config(strategy: Any) -> Mapping[str, Any] | None:
    if isinstance(strategy, Mapping):
        return strategy.get("__config__")
    return getattr(strategy, "__config__", None)


_module_ids = itertools.count(1)


def load_strategy_file(path: str | os.PathLike[str]) -> types.ModuleType:
    """Execute a strategy file as a fresh module."""
    path = Path(path)
    if not path.is_file():
        raise file_not_found("strategy file", path)
    if path.suffix != ".py":
        raise ValueError(f"strategy file must be a .py file: {str(path)!r}")
    name = f"{STRATEGY_MODULE_PREFIX}{next(_module_ids)}"
    module = types.ModuleType(name)
    module.__file__ = str(path)
    code = compile(path.read_text(encoding="utf-8"), str(path), "exec")
    sys.modules[name] = module  # classes defined in the strategy can find their module
    try:
        exec(code, module.__dict__)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def run_file(
    path: str | os.PathLike[str], config: Mapping[str, Any] | None = None
) -> RunResult:
    """Run the strategy file at ``path``."""
    return run_strategy(load_strategy_file(path), config)


# the run
def _mod_list(cfg: AttrDict) -> list[tuple[str, str]]:
    """(config key, package) of the enabled mods; an optional mod whose package is absent is skipped."""
    mods = []
    for key, section in cfg.mod.items():
        if not section.get("enabled", True):
            continue
        lib = section.get("lib") or f"quorvex_mod_{key}"
        if not _importable(lib):
            system_log.info(f"mod {key}: package {lib} is not installed, skipped")
            continue
        mods.append((key, lib))
    return mods


def _importable(package: str) -> bool:
    """False only when the package itself is missing; other import errors propagate."""
    top = package.split(".")[0]
    try:
        importlib.import_module(top)
    except ModuleNotFoundError as exc:
        if exc.name == top:
            return False
        raise
    return True


def run_strategy(strategy: Any, config: Mapping[str, Any] | None = None) -> RunResult:
    """Run a strategy given as a module, a mapping of its functions or an object with them."""
    cfg = build_config(config, _strategy_config(strategy))
    funcs = _strategy_functions(strategy)
    params = _run_params(strategy, cfg.extra.get("params"))
    _init_data_client(cfg)
    calendar = cfg.base.trading_calendar
    if calendar is None:
        calendar = _load_trading_calendar()
    calendar = pd.DatetimeIndex(calendar).normalize().unique().sort_values()
    cfg.base.trading_calendar = calendar
    days = calendar[(calendar >= cfg.base.start_date) & (calendar <= cfg.base.end_date)]
    if len(days) == 0:
        raise ValueError(
            f"no trading dates from {cfg.base.start_date:%Y-%m-%d} to {cfg.base.end_date:%Y-%m-%d}"
        )

    env = Environment(cfg)
    env.user_strategy = strategy
    mod_list = _mod_list(cfg)
    mods = load_mods((lib, cfg.mod[key]) for key, lib in mod_list)
    for (key, _), loaded in zip(mod_list, mods, strict=True):
        cfg.mod[key] = (
            loaded.config
        )  # the section as the mod sees it, defaults included
        loaded.name = key

    orders: list[Order] = []
    trades: list[Trade] = []
    try:
        mods.start_up(env)
        if not hasattr(env, "data_source"):
            env.set_data_source(BaseDataSource(cfg.base))
        env.data_proxy = DataProxy(env.data_source)
        if not env.broker:
            env.set_broker(
                SimulationBroker(env, cfg.mod.get("sys_simulation", AttrDict()))
            )
        env.portfolio = portfolio = Portfolio.from_config(cfg.base.accounts)
        portfolio.register_event(env.event_bus)
        env.event_bus.add_listener(
            EVENT.ORDER_PENDING_NEW, lambda e: orders.append(e.order)
        )
        env.event_bus.add_listener(EVENT.TRADE, lambda e: trades.append(e.trade))

        env.event_bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))
        _offer_api(strategy, funcs)

        run_info = RunInfo(cfg.base.start_date, cfg.base.end_date, cfg.base.run_type)
        context = StrategyContext(
            portfolio, run_info, bool(cfg.base.dividend_reinvestment), params
        )
        env.trading_dt = env.calendar_dt = days[0].to_pydatetime()
        context.now = env.trading_dt
        if "init" in funcs:
            funcs["init"](context)
        portfolio.set_dividend_reinvestment(bool(context.dividend_reinvestment))

        # each day's previous trading day, looked up in the calendar once for the run
        positions = calendar.searchsorted(days)
        previous_days: list[pd.Timestamp | None] = list(
            calendar[np.maximum(positions - 1, 0)]
        )
        if len(positions) and positions[0] == 0:  # the calendar's first day
            previous_days[0] = None
        for day, previous in zip(
            progress_bar(days, cfg.extra.get("show_progress"), "backtest", "day"),
            previous_days,
            strict=True,
        ):
            _run_day(env, funcs, context, portfolio, previous, day)
    except BaseException as exc:
        code = (
            EXIT_CODE.EXIT_USER_ERROR
            if isinstance(exc, (ValueError, KeyError))
            else EXIT_CODE.EXIT_INTERNAL_ERROR
        )
        mods.tear_down(code, exc)
        raise
    mods.tear_down(EXIT_CODE.EXIT_SUCCESS, None)

    daily = pd.DataFrame(portfolio.daily_records).set_index("date")
    summary = summarize(daily, orders, portfolio, sum(cfg.base.accounts.values()))
    return RunResult(daily, trades, orders, summary, portfolio, env)


def summarize(
    daily: pd.DataFrame, orders: list[Order], portfolio: Portfolio, start_value: float
) -> dict[str, Any]:
    """The run's money in short: period, start and end value, cash in, fees, orders by status."""
    statuses = [str(getattr(o.status, "name", o.status)) for o in orders]
    return {
        "start_date": f"{daily.index[0]:%Y-%m-%d}",
        "end_date": f"{daily.index[-1]:%Y-%m-%d}",
        "trading_days": len(daily),
        "start_value": float(start_value),
        "end_value": float(daily["total_value"].iloc[-1]),
        "cash_in": float(daily["cash_in"].iloc[-1]),
        "fees": float(portfolio.transaction_cost),
        "orders": {s: statuses.count(s) for s in sorted(set(statuses))},
    }


def _offer_api(strategy: Any, funcs: Mapping[str, Callable[..., Any]]) -> None:
    """Put the exported functions into the strategy's globals: the module's, or (for strategies
    given as plain functions) each function's own; names the strategy defines itself win."""
    if isinstance(strategy, types.ModuleType):
        namespaces = [vars(strategy)]
    else:
        namespaces = [
            f.__globals__ for f in funcs.values() if hasattr(f, "__globals__")
        ]
    exported = api.get_exported_apis()
    for namespace in {id(n): n for n in namespaces}.values():
        for name, obj in exported.items():
            namespace.setdefault(name, obj)


def _run_params(strategy: Any, given: Mapping[str, Any] | None) -> dict[str, Any]:
    """The run's parameters: the strategy's ``PARAMS`` defaults, overridden by ``given``.

    A strategy that declares ``PARAMS`` accepts only those names.
    """
    if isinstance(strategy, Mapping):
        defaults = strategy.get("PARAMS")
    else:
        defaults = getattr(strategy, "PARAMS", None)
    given = dict(given or {})
    if isinstance(defaults, Mapping):
        unknown = sorted(set(given) - set(defaults))
        if unknown:
            raise ValueError(
                f"unknown parameter {unknown[0]!r}: the strategy's PARAMS has "
                + (", ".join(map(str, defaults)) or "none")
            )
        return {**defaults, **given}
    return given


def _run_day(
    env: Environment,
    funcs: dict[str, Callable[..., Any]],
    context: StrategyContext,
    portfolio: Portfolio,
    previous: pd.Timestamp | None,
    day: pd.Timestamp,
) -> None:
    bus = env.event_bus
    env.trading_dt = env.calendar_dt = day.to_pydatetime()
    context.now = env.trading_dt

    bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING, trading_dt=env.trading_dt))
    portfolio.start_of_day(env, day, previous)
    bus.publish_event(Event(EVENT.BEFORE_TRADING, trading_dt=env.trading_dt))
    if "before_trading" in funcs:
        funcs["before_trading"](context)

    bar_dict = BarMap(env.data_proxy, previous)
    bus.publish_event(Event(EVENT.BAR, bar_dict=bar_dict, trading_dt=env.trading_dt))
    if "handle_bar" in funcs:
        funcs["handle_bar"](context, bar_dict)
    if hasattr(env.broker, "match_open_orders"):
        env.broker.match_open_orders()

    bus.publish_event(Event(EVENT.AFTER_TRADING, trading_dt=env.trading_dt))
    if "after_trading" in funcs:
        funcs["after_trading"](context)

    bus.publish_event(Event(EVENT.SETTLEMENT, trading_dt=env.trading_dt))
    portfolio.settle(env, day)
    bus.publish_event(Event(EVENT.POST_SETTLEMENT, trading_dt=env.trading_dt))
