"""One trading day of a strategy on given holdings, through the same runner as a backtest.

The run starts on the day with the holdings installed in its account before the strategy's ``init``
returns, and the strategy's state (its ``context`` attributes, the targets the rebalancer still owes)
carried over from the day before. ``stop_after_bar`` ends it once the strategy's ``handle_bar`` has
run, before any order is matched: nothing of the day's own net values is read.
"""

from __future__ import annotations

import ast
import datetime
import types
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from quorvex.environment import Environment

from quorvex_mod_fund.host_adapter import host_run
from quorvex_mod_fund.rebalance import rebalancer_of
from quorvex_mod_fund.tools.account_bridge import install_holdings
from quorvex_mod_fund.tools.decisions import DecisionLog
from quorvex_mod_fund.tools.holdings import Holdings, HoldingsError, check_funds

#: The state key of the targets the rebalancer still owes (not a name a context attribute can have).
PENDING_KEY = "(rebalancer pending)"
#: Context attributes that belong to the run, not to the strategy's state.
_RUN_ATTRIBUTES = frozenset({"portfolio", "run_info", "now", "params"})


class _DayDone(Exception):
    """Ends a ticket's run once the strategy's day has been decided."""


def state_of(
    context: Any, env: Any, skipped: list[str] | None = None
) -> dict[str, str]:
    """The strategy's state after its day, as Python literal texts: the context's own attributes
    that read back as literals, and the rebalancer's owed targets. The names of the attributes
    left out (not plain values) go into ``skipped``."""
    state: dict[str, str] = {}
    for name, value in vars(context).items():
        if name in _RUN_ATTRIBUTES or name.startswith("_"):
            continue
        text = repr(value)
        try:
            same = bool(ast.literal_eval(text) == value)
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            same = False
        if not same:
            if skipped is not None:
                skipped.append(name)
            continue
        state[name] = text
    pending = dict(rebalancer_of(env).pending)
    if pending:
        state[PENDING_KEY] = repr(pending)
    return state


def restore_state(context: Any, env: Any, state: Mapping[str, str]) -> None:
    for name, text in state.items():
        value = ast.literal_eval(text)
        if name == PENDING_KEY:
            rebalancer_of(env).pending = dict(value)
        else:
            setattr(context, name, value)


def config_for(
    day: datetime.date,
    cash: float,
    store: str | Path | None,
    mod_config: Mapping[str, Any] | None = None,
    settlement: str | None = None,
) -> dict[str, Any]:
    config: dict[str, Any] = {
        "base": {
            "start_date": day.isoformat(),
            "end_date": day.isoformat(),
            "accounts": {"STOCK": cash},
        },
        "extra": {"show_progress": False},
    }
    if store is not None:
        config["extra"]["store"] = str(store)
    if mod_config:
        config["mod"] = {"fund": dict(mod_config)}
    if settlement:
        config["base"]["settlement"] = settlement
    return config


#: The fund mod's keys that belong to the host, not to how the fund mod prices and settles.
_HOST_KEYS = frozenset({"enabled", "lib", "priority"})


def settings_of(env: Any) -> dict[str, str]:
    """The settings of a run that decide what its orders give: the fund mod's section and the
    settlement, as literal texts."""
    settings: dict[str, str] = {}
    section = env.config.mod.get("fund") or {}
    for key, value in section.items():
        if key in _HOST_KEYS:
            continue
        text = repr(value)
        try:
            if ast.literal_eval(text) == value:
                settings[key] = text
        except (ValueError, SyntaxError, TypeError):
            continue
    settings["settlement"] = repr(str(env.config.base.settlement))
    return settings


def settings_config(settings: Mapping[str, str]) -> tuple[dict[str, Any], str | None]:
    """(the fund mod's section, the settlement) of settings written by ``settings_of``."""
    values = {k: ast.literal_eval(v) for k, v in settings.items()}
    settlement = values.pop("settlement", None)
    return values, None if settlement is None else str(settlement)


def run_day(
    strategy: types.ModuleType,
    day: datetime.date,
    holdings: Holdings,
    *,
    store: str | Path | None,
    on_start: Callable[[Any, Any], None] | None = None,
    on_bar: Callable[[Any, Any], None] | None = None,
    stop_after_bar: bool = False,
    restore: bool = True,
    mod_config: Mapping[str, Any] | None = None,
    settlement: str | None = None,
    holdings_name: str = "holdings.csv",
) -> tuple[Any, Any, list[dict[str, Any]]]:
    """Run ``strategy`` (a module of its own: its functions are wrapped in place) on ``day``.

    Returns (the run's result or None when stopped, the environment, the decisions logged).
    ``on_start(env, context)`` runs once the holdings are installed and the state restored,
    ``on_bar(env, context)`` after the strategy's ``handle_bar``.
    """
    run_strategy = host_run()  # FeatureOff names what the host lacks
    init = getattr(strategy, "init", None)
    handle_bar = getattr(strategy, "handle_bar", None)
    seen: dict[str, Any] = {}

    def wrapped_init(context: Any) -> None:
        env = Environment.get_instance()
        seen["env"] = env
        check_funds(holdings, env.get_instrument, holdings_name)
        install_holdings(env, env.portfolio.stock_account, holdings, day)
        if init is not None:
            init(context)
        if restore:
            restore_state(context, env, holdings.state)
        if on_start is not None:
            on_start(env, context)

    def wrapped_handle_bar(context: Any, bar_dict: Any) -> None:
        if handle_bar is not None:
            handle_bar(context, bar_dict)
        if on_bar is not None:
            on_bar(seen["env"], context)
        if stop_after_bar:
            raise _DayDone

    strategy.init = wrapped_init  # type: ignore[attr-defined]
    strategy.handle_bar = wrapped_handle_bar  # type: ignore[attr-defined]
    config = config_for(day, holdings.cash, store, mod_config, settlement)
    log = DecisionLog()
    log.start()
    result = None
    try:
        with warnings.catch_warnings():
            # the figures of a one-day run are not used: their annualising overflows
            warnings.filterwarnings(
                "ignore", category=RuntimeWarning, module="empyrical"
            )
            result = run_strategy(strategy, config)
    except _DayDone:
        pass
    except HoldingsError:
        raise
    finally:
        log.stop()
    return result, seen.get("env"), list(log.rows)


def load_strategy(path: str | Path) -> types.ModuleType:
    """A strategy file as a fresh module of its own."""
    from quorvex_mod_fund.tools.backtest import load_strategy_file

    return load_strategy_file(path)


def plain_strategy(**functions: Callable[..., Any]) -> types.ModuleType:
    """A module holding the given strategy functions (the runner offers its API to the module)."""
    module = types.ModuleType("quorvex_fund_day")
    for name, function in functions.items():
        setattr(module, name, function)
    return module
