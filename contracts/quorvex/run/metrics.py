"""Performance figures of a run: returns, risk, drawdowns, monthly returns, a benchmark.

Everything here works on the time-weighted daily returns (the portfolio's unit value, so deposits
are not gains). Ratios come from empyrical; the drawdown length, tracking error and the tables are
plain pandas.
"""

from __future__ import annotations

import math
from typing import Any

import empyrical
import pandas as pd

#: Column labels of the monthly returns table and heatmap.
MONTHS = (
    "Jan",
    "Feb",
    "Mar",
    "Apr",
    "May",
    "Jun",
    "Jul",
    "Aug",
    "Sep",
    "Oct",
    "Nov",
    "Dec",
)

#: Trading days per year used when a run does not say (empyrical's own default).
DEFAULT_PERIODS = 252

METRIC_LABELS = {
    "annual_return": "Annual return",
    "annual_volatility": "Annual volatility",
    "sharpe_ratio": "Sharpe ratio",
    "sortino_ratio": "Sortino ratio",
    "calmar_ratio": "Calmar ratio",
    "max_drawdown": "Max drawdown",
    "max_drawdown_days": "Max drawdown length (trading days)",
    "alpha": "Alpha (annual)",
    "beta": "Beta",
    "tracking_error": "Tracking error (annual)",
    "benchmark_annual_return": "Benchmark annual return",
}
#: Figures shown as percentages.
PERCENT_METRICS = {
    "annual_return",
    "annual_volatility",
    "max_drawdown",
    "alpha",
    "tracking_error",
    "benchmark_annual_return",
}


def daily_returns(unit_value: pd.Series) -> pd.Series:
    """Returns per day from the unit value; the first day against the starting unit value 1.0."""
    values = unit_value.astype("float64")
    previous = values.shift(1)
    previous.iloc[:1] = 1.0
    returns = values / previous - 1.0
    returns.name = "return"
    return returns


def drawdown(returns: pd.Series) -> pd.Series:
    """How far below its running peak the value is each day, as a fraction (0 at a peak)."""
    value = (1.0 + returns).cumprod()
    peak = value.cummax().clip(lower=1.0)
    return 1.0 - value / peak


def max_drawdown_days(returns: pd.Series) -> int:
    """Trading days of the deepest drawdown, from its peak to the day it is made up (or the last day)."""
    under = drawdown(returns).to_numpy()
    if len(under) == 0 or under.max() <= 0:
        return 0
    trough = int(under.argmax())
    start = trough
    while start > 0 and under[start - 1] > 0:
        start -= 1
    end = trough
    while end < len(under) and under[end] > 0:
        end += 1
    # from the peak (the day before the first day under water) to the day it is back at the peak
    return end - start + (1 if end < len(under) else 0)


def performance(
    returns: pd.Series,
    benchmark_returns: pd.Series | None = None,
    periods_per_year: float = DEFAULT_PERIODS,
) -> dict[str, Any]:
    """The run's figures; with benchmark returns (same dates) also alpha, beta and tracking error.

    ``max_drawdown`` is a positive fraction; figures that cannot be computed (too few days, no
    variation) are NaN.
    """
    r = returns.astype("float64")
    ann = float(periods_per_year)
    figures = {
        "annual_return": empyrical.annual_return(r, annualization=ann),
        "annual_volatility": empyrical.annual_volatility(r, annualization=ann),
        "sharpe_ratio": empyrical.sharpe_ratio(r, annualization=ann),
        "sortino_ratio": empyrical.sortino_ratio(r, annualization=ann),
        "calmar_ratio": empyrical.calmar_ratio(r, annualization=ann),
        "max_drawdown": -empyrical.max_drawdown(r),
        "max_drawdown_days": max_drawdown_days(r),
    }
    if benchmark_returns is not None:
        b = benchmark_returns.reindex(r.index).astype("float64")
        alpha, beta = empyrical.alpha_beta(r, b, annualization=ann)
        active = (r - b).dropna()
        figures.update(
            alpha=alpha,
            beta=beta,
            tracking_error=float(active.std(ddof=1) * math.sqrt(ann))
            if len(active) > 1
            else math.nan,
            benchmark_annual_return=empyrical.annual_return(
                b.fillna(0.0), annualization=ann
            ),
        )
    return {k: v if isinstance(v, int) else _plain(v) for k, v in figures.items()}


def _plain(value: Any) -> float:
    value = float(value)
    return value if math.isfinite(value) else math.nan


def monthly_returns(returns: pd.Series) -> pd.DataFrame:
    """Compounded returns per month: one row per year, columns 1-12 and the year's own return."""
    if len(returns) == 0:
        return pd.DataFrame(columns=[*range(1, 13), "year"], dtype="float64")
    growth = 1.0 + returns.astype("float64")
    index = pd.DatetimeIndex(returns.index)
    by_month = growth.groupby([index.year, index.month]).prod() - 1.0
    table = by_month.unstack().reindex(columns=range(1, 13))
    table["year"] = growth.groupby(index.year).prod() - 1.0
    table.index.name = "year"
    table.columns.name = None
    return table


def benchmark_value(cash_in: pd.Series, benchmark_price: pd.Series) -> pd.Series:
    """What the same cash, paid in on the same days, would be worth held in the benchmark."""
    price = benchmark_price.reindex(cash_in.index).ffill().bfill()
    flows = cash_in.diff()
    flows.iloc[:1] = cash_in.iloc[:1]
    units = (flows / price).cumsum()
    value = units * price
    value.name = "benchmark_value"
    return value


def format_metric(name: str, value: float) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    if name in PERCENT_METRICS:
        return f"{value:.2%}"
    if name == "max_drawdown_days":
        return f"{int(value):,}"
    return f"{value:.2f}"


def format_metrics(figures: dict[str, Any]) -> str:
    """The figures present in ``figures``, one line each, for the terminal."""
    lines = ["Performance (time-weighted daily returns)"]
    for name, label in METRIC_LABELS.items():
        if name in figures:
            lines.append(f"  {label:<36}{format_metric(name, figures[name]):>12}")
    return "\n".join(lines)
