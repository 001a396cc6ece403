"""Research tools over fund backtests: full runs with a report and a saved result, the tear sheet's
figures, decisions, saved results and their comparison, the notebook API, parameter sweeps,
walk-forward runs and the overfitting figures; today's ticket from a holdings file and the
reconciliation of the companies' confirmations. ``python -m quorvex_mod_fund`` is their command line.
"""

from quorvex_mod_fund.tools.backtest import RunResult, run_file, run_strategy
from quorvex_mod_fund.tools.compare import Comparison, compare
from quorvex_mod_fund.tools.notebook import BacktestResult, load_result, run_backtest
from quorvex_mod_fund.tools.sweep import run_sweep

__all__ = [
    "BacktestResult",
    "Comparison",
    "RunResult",
    "compare",
    "load_result",
    "run_backtest",
    "run_file",
    "run_strategy",
    "run_sweep",
]
