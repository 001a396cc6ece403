"""The backtest runner: replays trading days, calls the strategy, matches orders and settles.

``run_backtest`` (tables for a notebook) and ``run_sweep`` (parameter combinations on dask) sit
on top of ``run_strategy``.
"""

from quorvex.run.compare import Comparison, compare
from quorvex.run.engine import RunResult, StrategyContext, run_file, run_strategy
from quorvex.run.notebook import BacktestResult, load_result, run_backtest
from quorvex.run.sweep import run_sweep

__all__ = [
    "BacktestResult",
    "Comparison",
    "RunResult",
    "StrategyContext",
    "compare",
    "load_result",
    "run_backtest",
    "run_file",
    "run_strategy",
    "run_sweep",
]
