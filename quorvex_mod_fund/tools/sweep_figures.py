"""A sweep's figures: the table of every combination, the best one by a metric, and how likely
the best is a fluke (the overfitting inputs and figures)."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from quorvex_mod_fund.tools import overfitting

#: Figures of each combination written to sweep.csv, after its parameters.
SWEEP_FIGURES = [
    "total_return",
    "annual_return",
    "annual_volatility",
    "sharpe_ratio",
    "sortino_ratio",
    "calmar_ratio",
    "max_drawdown",
    "max_drawdown_days",
    "end_value",
    "profit",
    "fees",
    "orders_rejected",
]

#: Figures added with a benchmark.
BENCHMARK_FIGURES = ["alpha", "beta", "tracking_error", "benchmark_annual_return"]

#: Figures where less is better: the best combination has the least.
LOWER_IS_BETTER = frozenset(
    {
        "annual_volatility",
        "max_drawdown",
        "max_drawdown_days",
        "fees",
        "orders_rejected",
        "tracking_error",
    }
)


def sweep_table(
    params: Mapping[str, Sequence[Any]],
    combos: list[dict[str, Any]],
    rows: list[dict[str, Any] | None],
    figures: list[str],
) -> tuple[pd.DataFrame, dict[int, np.ndarray]]:
    """A row per finished combination (in grid order), and the daily returns of those that ran."""
    kept = [(i, row) for i, row in enumerate(rows) if row is not None]
    returns = {}
    records = []
    for position, (i, row) in enumerate(kept):
        series = row.pop("returns", None)
        if series is not None and not row.get("error"):
            returns[position] = np.asarray(series, dtype="float64")
        records.append({**combos[i], **row})
    table = pd.DataFrame(records, columns=[*params, *figures, "seconds", "error"])
    table["error"] = table["error"].fillna("")
    return table, returns


def best_row(table: pd.DataFrame, metric: str) -> int | None:
    """Position of the combination with the best ``metric`` among those that ran, or None."""
    values = pd.to_numeric(table[metric], errors="coerce")
    values = values[(table["error"] == "") & values.notna()]
    if values.empty:
        return None
    label = values.idxmin() if metric in LOWER_IS_BETTER else values.idxmax()
    return int(list(table.index).index(label))


def sweep_summary(
    table: pd.DataFrame,
    returns: Mapping[int, np.ndarray],
    names: list[str],
    metric: str,
    blocks: int,
    combinations_count: int,
) -> dict[str, Any]:
    """The sweep's figures: trials, best combination, overfitting figures, slowest combination."""
    ran = table["error"] == ""
    summary: dict[str, Any] = {
        "combinations": combinations_count,
        "finished": len(table),
        "trials": int(ran.sum()),
        "failed": int((~ran).sum()),
        "metric": metric,
        "best": None,
        "best_value": math.nan,
    }
    best = best_row(table, metric)
    if best is not None:
        summary["best"] = {n: _plain(table.iloc[best][n]) for n in names}
        summary["best_value"] = _plain(table.iloc[best][metric])
    summary |= overfitting_figures(returns, best, blocks)
    seconds = pd.to_numeric(table["seconds"], errors="coerce")
    if seconds.notna().any():
        slowest = int(seconds.to_numpy().argmax())
        summary["slowest_seconds"] = float(seconds.iloc[slowest])
        summary["slowest_combination"] = {
            n: _plain(table.iloc[slowest][n]) for n in names
        }
    else:
        summary["slowest_seconds"] = math.nan
        summary["slowest_combination"] = None
    return summary


def overfitting_figures(
    returns: Mapping[int, np.ndarray], best: int | None, blocks: int
) -> dict[str, Any]:
    """PSR, SR0 and DSR of the best trial, PBO over all trials (daily returns by row)."""
    figures: dict[str, Any] = {
        "days": 0,
        "best_daily_sharpe": math.nan,
        "skewness": math.nan,
        "kurtosis": math.nan,
        "probabilistic_sharpe": math.nan,
        "expected_max_sharpe": math.nan,
        "deflated_sharpe": math.nan,
        "pbo": math.nan,
        "pbo_blocks": blocks,
        "pbo_splits": math.comb(blocks, blocks // 2),
    }
    if best is None or best not in returns:
        return figures
    chosen = returns[best]
    sharpes = [overfitting.sharpe(r) for r in returns.values()]
    skew, kurtosis = overfitting.moments(chosen)
    figures |= {
        "days": len(chosen),
        "best_daily_sharpe": overfitting.sharpe(chosen),
        "skewness": skew,
        "kurtosis": kurtosis,
        "probabilistic_sharpe": overfitting.probabilistic_sharpe(chosen),
        "expected_max_sharpe": overfitting.expected_max_sharpe(sharpes),
        "deflated_sharpe": overfitting.deflated_sharpe(chosen, sharpes),
    }
    lengths = {len(r) for r in returns.values()}
    if len(lengths) == 1:
        figures["pbo"] = overfitting.pbo(
            np.column_stack(list(returns.values())), blocks
        )
    return figures


def _plain(value: Any) -> Any:
    """A table value as plain Python (for JSON): numpy numbers become int, float or bool."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def format_sweep_summary(summary: Mapping[str, Any]) -> str:
    """The sweep's figures as lines for the terminal."""

    def number(value: Any, digits: int = 3) -> str:
        if value is None or (isinstance(value, float) and not math.isfinite(value)):
            return "n/a"
        return f"{value:.{digits}f}"

    def combo(values: Mapping[str, Any] | None) -> str:
        return ", ".join(f"{k}={v}" for k, v in (values or {}).items())

    failed = summary["failed"]
    lines = []
    if summary["best"] is not None:
        lines.append(
            f"best {summary['metric']}: {combo(summary['best'])} "
            f"({number(summary['best_value'], 4)})"
        )
    lines.append(
        f"overfitting, over {summary['trials']} trials"
        + (f" ({failed} failed, not counted)" if failed else "")
        + f": probabilistic Sharpe ratio {number(summary['probabilistic_sharpe'])}, "
        f"deflated Sharpe ratio {number(summary['deflated_sharpe'])} (against the best "
        f"daily Sharpe ratio luck gives {number(summary['expected_max_sharpe'], 4)}), "
        f"PBO {number(summary['pbo'])} ({summary['pbo_blocks']} blocks)"
    )
    lines.append(
        f"time: sweep {number(summary.get('sweep_seconds'), 1)} s, slowest combination "
        f"{number(summary['slowest_seconds'], 1)} s"
        + (
            f" ({combo(summary['slowest_combination'])})"
            if summary["slowest_combination"]
            else ""
        )
    )
    return "\n".join(lines)
