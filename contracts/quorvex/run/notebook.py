"""Backtests from a notebook (or any Python code): ``run_backtest`` and its result's tables.

    from quorvex.run import run_backtest
    result = run_backtest("examples/monthly_plan.py", start="2016-01-01", end="2024-12-31",
                          cash=100_000, store="demo.duckdb", benchmark="900001")
    result.summary; result.daily; result.positions; result.plot(); result.report("out/nb")

A strategy is a file path, a module, a mapping of its functions, or the functions themselves as
keywords (``init=``, ``handle_bar=`` ...). Functions defined in a notebook find the host's and
the mods' functions (``deposit``, ``subscribe``, ...) in their globals once the run has started,
as a strategy file does; importing them (``from quorvex_mod_fund.api import subscribe``) works too.
"""

from __future__ import annotations

import os
import types
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import pandas as pd

from quorvex.const import DEFAULT_ACCOUNT_TYPE
from quorvex.run.engine import (
    STRATEGY_FUNCTIONS,
    RunResult,
    load_strategy_file,
    run_strategy,
)
from quorvex.run.metrics import figures_table
from quorvex.run.tearsheet import write_report


class BacktestResult:
    """A finished run as tables: ``summary``, ``daily``, ``orders``, ``trades``, ``positions``,
    ``funds`` (money per fund), ``monthly_returns``; ``plot()`` and ``report(path)``."""

    def __init__(self, run: RunResult) -> None:
        self.run = run

    @property
    def summary(self) -> pd.DataFrame:
        """Every figure of the run, one row each (column ``value``)."""
        frame = pd.DataFrame({"value": pd.Series(self.run.summary, dtype="object")})
        frame.index.name = "figure"
        return frame

    @property
    def metrics(self) -> dict[str, Any]:
        return dict(self.run.summary)

    @property
    def figures(self) -> pd.DataFrame:
        """The performance figures as the report shows them: label, plan and benchmark (text)."""
        return figures_table(self.run.summary)

    @property
    def daily(self) -> pd.DataFrame:
        return self.run.daily

    @property
    def orders(self) -> pd.DataFrame:
        return self.run.orders_frame

    @property
    def trades(self) -> pd.DataFrame:
        return self.run.trades

    @property
    def positions(self) -> pd.DataFrame:
        return self.run.positions

    @property
    def funds(self) -> pd.DataFrame:
        return self.run.funds

    @property
    def decisions(self) -> pd.DataFrame:
        """What the mods did not place or still owed: date, fund, side, amount, action, reason."""
        return self.run.decisions

    @property
    def monthly_returns(self) -> pd.DataFrame:
        assert self.run.tear_sheet is not None
        return self.run.tear_sheet.monthly

    def plot(self) -> Any:
        """Value against cash paid in (and the benchmark) over the drawdown: a matplotlib Figure."""
        from quorvex.run.charts import overview

        assert self.run.tear_sheet is not None
        return overview(self.run.tear_sheet)

    def report(self, path: str | os.PathLike[str]) -> Path:
        """Write the report (CSV files, charts, report.html) into directory ``path``; report.html."""
        from quorvex.run.report import orders_frame, write_outputs

        assert self.run.tear_sheet is not None
        directory = Path(path)
        write_outputs(
            directory,
            self.daily,
            self.trades,
            orders_frame(self.run.orders),
            self.run.summary,
            self.run.decisions,
        )
        return write_report(directory, self.run.tear_sheet)

    def _repr_html_(self) -> str:
        return self.figures.to_html()

    def __repr__(self) -> str:
        s = self.run.summary
        return (
            f"BacktestResult({s['start_date']} to {s['end_date']}, end value {s['end_value']:,.2f}, "
            f"total return {s['total_return']:.2%})"
        )


def run_backtest(
    strategy: str
    | os.PathLike[str]
    | types.ModuleType
    | Mapping[str, Any]
    | Any = None,
    *,
    start: Any,
    end: Any,
    cash: float | None = None,
    store: str | os.PathLike[str] | None = None,
    benchmark: str | None = None,
    params: Mapping[str, Any] | None = None,
    mod_config: Mapping[str, Any] | None = None,
    dividend_reinvestment: bool = False,
    output: str | os.PathLike[str] | None = None,
    progress: bool = True,
    config: Mapping[str, Any] | None = None,
    **functions: Callable[..., Any],
) -> BacktestResult:
    """Run a backtest and return its tables.

    ``functions`` are the strategy's own functions (``init``, ``before_trading``, ``handle_bar``,
    ``after_trading``) when no ``strategy`` is given. ``config`` is laid over the rest (the host's
    sections ``base``, ``mod``, ``extra``). Progress shows as a widget in a notebook and as a bar on
    a terminal.
    """
    unknown = sorted(set(functions) - set(STRATEGY_FUNCTIONS))
    if unknown:
        raise TypeError(
            f"run_backtest() got an unexpected keyword argument {unknown[0]!r} "
            f"(strategy functions are {', '.join(STRATEGY_FUNCTIONS)})"
        )
    if strategy is None:
        if not functions:
            raise TypeError(
                "run_backtest() needs a strategy or its functions (handle_bar=...)"
            )
        strategy = dict(functions)
    elif functions:
        raise TypeError("give either a strategy or its functions, not both")
    if isinstance(strategy, (str, os.PathLike)):
        strategy = load_strategy_file(strategy)
    cfg: dict[str, Any] = {
        "base": {"start_date": start, "end_date": end},
        "mod": {"fund": dict(mod_config or {})},
        "extra": {
            "show_progress": progress,
            "output": None if output is None else str(output),
            "store": None if store is None else str(store),
            "benchmark": benchmark,
            "params": dict(params or {}),
        },
    }
    if cash is not None:
        cfg["base"]["accounts"] = {DEFAULT_ACCOUNT_TYPE.STOCK: float(cash)}
    if dividend_reinvestment:
        cfg["base"]["dividend_reinvestment"] = True
    for section, values in (config or {}).items():
        cfg[section] = {**cfg.get(section, {}), **values}
    return BacktestResult(run_strategy(strategy, cfg))
