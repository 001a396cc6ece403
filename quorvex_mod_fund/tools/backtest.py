"""A full backtest: the host runs the strategy, the recorder collects what happened, and the run
leaves its figures, its report and its saved result.

The host's run function is reached through the host adapter (``host_run``); the recorder rides
along as one more mod of the run's configuration.
"""

from __future__ import annotations

import itertools
import os
import sys
import types
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pandas as pd
from quorvex.model.order import Order

from quorvex_mod_fund.host_adapter import host_run
from quorvex_mod_fund.tools.decisions import DEFAULT_STALE_DAYS, DecisionLog
from quorvex_mod_fund.tools.outputs import check_output_dir, staged_output
from quorvex_mod_fund.tools.recorder import Recording
from quorvex_mod_fund.tools.report import (
    orders_frame,
    summarize,
    trades_frame,
    write_outputs,
)
from quorvex_mod_fund.tools.tearsheet import (
    TearSheet,
    build_tear_sheet,
    load_benchmark,
    periods_per_year,
    save_result,
    write_report,
)

STRATEGY_FUNCTIONS = ("init", "before_trading", "handle_bar", "after_trading")
# name prefix of the modules that strategy files run as: marks the strategy's frames in a traceback
STRATEGY_MODULE_PREFIX = "quorvex_strategy_"
#: the mod section the recorder runs under
RECORDER_MOD = "fund_tools_recorder"


@dataclass
class RunResult:
    """What a run leaves: the daily record, trades, orders and the summary figures."""

    daily: pd.DataFrame
    trades: pd.DataFrame
    orders: list[Order]
    summary: dict[str, Any]
    portfolio: Any
    env: Any = field(repr=False)
    #: units and value per fund per day; money per fund; figures, tables and charts of the report
    positions: pd.DataFrame = field(default_factory=pd.DataFrame, repr=False)
    funds: pd.DataFrame = field(default_factory=pd.DataFrame, repr=False)
    tear_sheet: TearSheet | None = field(default=None, repr=False)
    #: what the mods decided not to place or still owed (decisions.csv)
    decisions: pd.DataFrame = field(default_factory=pd.DataFrame, repr=False)

    @property
    def orders_frame(self) -> pd.DataFrame:
        return orders_frame(self.orders)


def file_not_found(what: str, path: str | os.PathLike[str]) -> FileNotFoundError:
    """The error of a file the run needs that is not there (``what``: "data store", ...)."""
    return FileNotFoundError(f"{what} not found: {str(path)!r}")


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


def _with_recorder(
    config: Mapping[str, Any] | None, recording: Recording
) -> dict[str, Any]:
    merged = dict(config or {})
    mods = dict(merged.get("mod") or {})
    mods[RECORDER_MOD] = recording.mod_section()
    merged["mod"] = mods
    return merged


def run_strategy(strategy: Any, config: Mapping[str, Any] | None = None) -> RunResult:
    """Run a strategy (a module, a mapping of its functions or an object with them) on the host,
    then build its figures and report, and write them to ``extra.output`` when it is set."""
    run = host_run()
    own = (
        strategy.get("__config__")
        if isinstance(strategy, Mapping)
        else getattr(strategy, "__config__", None)
    )
    extra = {
        **dict((own or {}).get("extra") or {}),
        **{
            k: v
            for k, v in ((config or {}).get("extra") or {}).items()
            if v is not None
        },
    }
    output = extra.get("output")
    if output:
        check_output_dir(Path(output))
    stale_days, risk_free = (
        _stale_days(extra),
        _risk_free(extra),
    )  # refused before the run
    recording = Recording(stale_days)
    decision_log = DecisionLog()
    decision_log.start()
    try:
        run(strategy, _with_recorder(config, recording))
    finally:
        decision_log.stop()
    decisions = decision_log.frame()
    env = recording.env
    if env is None or recording.holdings is None or not recording.days:
        raise RuntimeError(
            "quorvex-mod-fund: the host ran the strategy without its recorder mod"
        )
    portfolio = env.portfolio
    daily = recording.daily()
    trade_table = trades_frame(recording.trades)
    base = env.config.base
    start_value = sum(float(v) for v in base.accounts.values())
    summary = summarize(daily, recording.orders, portfolio, start_value=start_value)
    calendar = getattr(base, "trading_calendar", None)
    if calendar is None:
        calendar = daily.index
    benchmark_id = extra.get("benchmark")
    benchmark = None
    if benchmark_id:
        from_store = bool(extra.get("store") or os.environ.get("LUMERAC_STORE"))
        days = pd.DatetimeIndex(daily.index)
        benchmark = load_benchmark(str(benchmark_id), days, env, from_store)
    holdings = recording.holdings
    sheet = build_tear_sheet(
        daily,
        summary,
        holdings.positions_frame(),
        holdings.funds_frame(),
        periods_per_year(pd.DatetimeIndex(calendar)),
        benchmark_id,
        benchmark,
        decisions=decisions,
        trades=trade_table,
        redemption_fees=holdings.redemption_fees(),
        risk_free=risk_free,
        stale_share=recording.stale.share() if recording.stale is not None else None,
        stale_days=stale_days,
    )
    summary.update(sheet.metrics)
    if output:
        orders = orders_frame(recording.orders)
        with staged_output(Path(output)) as staging:
            write_outputs(staging, daily, trade_table, orders, summary, decisions)
            write_report(staging, sheet)
            save_result(staging, sheet, trade_table, orders)
    return RunResult(
        daily,
        trade_table,
        recording.orders,
        summary,
        portfolio,
        env,
        sheet.positions,
        sheet.funds,
        sheet,
        decisions,
    )


#: The most trading days a holding may go without a net value before it is named (the
#: longest span a window of the tools takes).
MAX_STALE_DAYS = 1_000_000


def _stale_days(extra: Mapping[str, Any]) -> int:
    """Trading days without a net value after which a holding's price is stale (extra.stale_days)."""
    given = extra.get("stale_days")
    if given is None:
        return DEFAULT_STALE_DAYS
    if isinstance(given, bool) or not float(given).is_integer() or int(given) < 1:
        raise ValueError(
            f"stale_days must be a whole number of at least 1, got {given!r}"
        )
    if int(given) > MAX_STALE_DAYS:
        raise ValueError(
            f"stale_days must be a whole number from 1 to {MAX_STALE_DAYS:,}, got {given!r}"
        )
    return int(given)


def _risk_free(extra: Mapping[str, Any]) -> float:
    """The annual risk-free rate of the Sharpe and Sortino ratios (extra.risk_free, default 0)."""
    given = extra.get("risk_free")
    if given is None:
        return 0.0
    try:
        rate = float(given)
    except (TypeError, ValueError):
        rate = float("nan")
    if isinstance(given, bool) or not -1.0 < rate < 1.0:
        raise ValueError(
            f"risk_free must be an annual rate between -1 and 1 (0.02 for 2%), got {given!r}"
        )
    return rate
