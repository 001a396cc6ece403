"""Backtests from a notebook (or any Python code): ``run_backtest`` and its result's tables.

    from quorvex_mod_fund.tools import run_backtest
    result = run_backtest("examples/monthly_plan.py", start="2016-01-01", end="2024-12-31",
                          cash=100_000, store="demo.duckdb", benchmark="900001")
    result.summary; result.daily; result.positions; result.plot(); result.report("out/nb")

A strategy is a file path, a module, a mapping of its functions, or the functions themselves as
keywords (``init=``, ``handle_bar=`` ...). Functions defined in a notebook find the host's and
the mods' functions (``deposit``, ``subscribe``, ...) in their globals once the run has started,
as a strategy file does; importing them (``from quorvex_mod_fund.api import subscribe``) works too.
"""

from __future__ import annotations

import dataclasses
import os
import types
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import pandas as pd
from quorvex.const import DEFAULT_ACCOUNT_TYPE

from quorvex_mod_fund.tools.backtest import (
    STRATEGY_FUNCTIONS,
    RunResult,
    load_strategy_file,
    run_strategy,
)
from quorvex_mod_fund.tools.metrics import figures_table, format_figure
from quorvex_mod_fund.tools.outputs import staged_output
from quorvex_mod_fund.tools.tearsheet import (
    TearSheet,
    holding_weights,
    load_tables,
    save_result,
    write_report,
)


class BacktestResult:
    """A finished run as tables: ``summary``, ``figures``, ``daily``, ``orders``, ``trades``,
    ``positions``, ``funds`` (money per fund), ``decisions``, ``monthly_returns``, ``returns``,
    ``benchmark_returns``, ``weights``; ``plot()``, ``report(path)`` and ``save(path)``.

    A result pickles and saves as its tables (``load_result`` reads a saved one back); the live
    run behind it (``run``: portfolio, order objects, environment) stays with the process that
    ran it and is None in a copy.
    """

    def __init__(self, run: RunResult | None, name: str | None = None) -> None:
        self.run = run
        self.name = name
        if run is not None:
            assert run.tear_sheet is not None
            self._sheet = run.tear_sheet
            self._summary = run.summary
            self._trades = run.trades
            self._orders = run.orders_frame

    @classmethod
    def from_tables(
        cls,
        sheet: TearSheet,
        trades: pd.DataFrame,
        orders: pd.DataFrame,
        name: str | None = None,
    ) -> BacktestResult:
        result = cls(None, name)
        result._sheet = sheet
        result._summary = sheet.summary
        result._trades = trades
        result._orders = orders
        return result

    def __getstate__(self) -> dict[str, Any]:
        sheet = dataclasses.replace(self._sheet, charts={})
        return {
            "name": self.name,
            "sheet": sheet,
            "trades": self._trades,
            "orders": self._orders,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.run = None
        self.name = state["name"]
        self._sheet = state["sheet"]
        self._summary = self._sheet.summary
        self._trades = state["trades"]
        self._orders = state["orders"]

    @property
    def summary(self) -> pd.DataFrame:
        """Every figure of the run as a number, one row each (column ``value``)."""
        frame = pd.DataFrame({"value": pd.Series(self._summary, dtype="object")})
        frame.index.name = "figure"
        return frame

    @property
    def metrics(self) -> dict[str, Any]:
        return dict(self._summary)

    @property
    def figures(self) -> pd.DataFrame:
        """The performance figures as the report shows them: label, plan and benchmark (text)."""
        return figures_table(self._summary)

    @property
    def daily(self) -> pd.DataFrame:
        return self._sheet.daily

    @property
    def orders(self) -> pd.DataFrame:
        return self._orders

    @property
    def trades(self) -> pd.DataFrame:
        return self._trades

    @property
    def positions(self) -> pd.DataFrame:
        return self._sheet.positions

    @property
    def funds(self) -> pd.DataFrame:
        return self._sheet.funds

    @property
    def decisions(self) -> pd.DataFrame:
        """What the mods did not place or still owed: date, fund, side, amount, action, reason."""
        return self._sheet.decisions

    @property
    def monthly_returns(self) -> pd.DataFrame:
        return self._sheet.monthly

    @property
    def returns(self) -> pd.Series:
        """Time-weighted daily returns (of the unit value), by day."""
        return self._sheet.returns

    @property
    def benchmark_returns(self) -> pd.Series | None:
        """The benchmark's daily returns on the run's days; None without a benchmark."""
        return self._sheet.benchmark_returns

    @property
    def weights(self) -> pd.DataFrame:
        """Each fund's share of the total value at each day's close (days x funds)."""
        return holding_weights(self._sheet)

    @property
    def tear_sheet(self) -> TearSheet:
        return self._sheet

    def plot(self) -> Any:
        """Value against cash paid in (and the benchmark) over the drawdown: a matplotlib Figure."""
        from quorvex_mod_fund.tools.charts import overview

        return overview(self._sheet)

    def report(self, path: str | os.PathLike[str]) -> Path:
        """Write the report (CSV files, charts, report.html) and the saved tables into directory
        ``path``; report.html."""
        from quorvex_mod_fund.tools.report import write_outputs

        directory = Path(path)
        with staged_output(directory) as staging:
            write_outputs(
                staging,
                self.daily,
                self.trades,
                self.orders,
                self._summary,
                self.decisions,
            )
            page = write_report(staging, self._sheet)
            save_result(staging, self._sheet, self._trades, self._orders)
        return directory / page.name

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Keep the run in directory ``path`` (parquet tables and JSON figures); ``load_result``
        reads it back."""
        directory = Path(path)
        with staged_output(directory) as staging:
            save_result(staging, self._sheet, self._trades, self._orders)
        return directory

    def _repr_html_(self) -> str:
        return self.figures.to_html()

    def __repr__(self) -> str:
        s = self._summary
        return (
            f"BacktestResult({s['start_date']} to {s['end_date']}, end value {s['end_value']:,.2f}, "
            f"total return {format_figure('total_return', s['total_return'])})"
        )


def load_result(path: str | os.PathLike[str]) -> BacktestResult:
    """A run saved with ``result.save(path)`` (or written by a run with an output folder)."""
    sheet, trades, orders = load_tables(path)
    return BacktestResult.from_tables(sheet, trades, orders, Path(path).name)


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
        from quorvex_mod_fund.tools.bounds import cash as bounded_cash

        cfg["base"]["accounts"] = {
            DEFAULT_ACCOUNT_TYPE.STOCK: bounded_cash("cash", cash)
        }
    if dividend_reinvestment:
        cfg["base"]["dividend_reinvestment"] = True
    for section, values in (config or {}).items():
        cfg[section] = {**cfg.get(section, {}), **values}
    return BacktestResult(run_strategy(strategy, cfg))
