"""The backtest runner: replays trading days, calls the strategy, matches orders and settles."""

from quorvex.run.engine import RunResult, StrategyContext, run_file, run_strategy

__all__ = [
    "RunResult",
    "StrategyContext",
    "run_file",
    "run_strategy",
]
