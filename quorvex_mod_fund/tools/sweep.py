"""Parameter sweeps: one backtest per combination of parameter values, on dask.distributed workers.

``python -m quorvex_mod_fund sweep STRATEGY.py --param NAME=V1,V2,... [--param ...] --start D --end D
--store FILE [--workers N | --scheduler ADDRESS]`` runs every combination on a local cluster of
worker processes (by default) or on an existing cluster, and writes ``sweep.csv`` (the parameters
and figures of each combination), ``sweep.json`` (the sweep's own figures: the best combination,
how likely it is a fluke, the time taken) and a chart of ``--metric``. ``run_sweep`` does the same
from Python and returns the table, the sweep's figures in ``table.attrs["sweep"]``.

The strategy reads its combination from ``context.params``. Values are read as numbers, switch words
(true/false, yes/no, on/off) or text; they are never evaluated. Each worker runs one backtest at a time and keeps the store
open from one to the next; the strategy file and the store must be readable at the same paths on
every worker. A combination that fails (or runs past ``timeout``) is reported with its error; the
others still finish.
"""

from __future__ import annotations

import math
import numbers
import os
import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import pandas as pd
from quorvex.const import DEFAULT_ACCOUNT_TYPE

from quorvex_mod_fund.tools import bounds, overfitting
from quorvex_mod_fund.tools.backtest import file_not_found
from quorvex_mod_fund.tools.sweep_cluster import (
    SweepInterrupted,
    _client,
    check_dashboard_address,
    check_scheduler_address,
    run_jobs,
    worker_count,
)
from quorvex_mod_fund.tools.sweep_figures import (
    BENCHMARK_FIGURES,
    SWEEP_FIGURES,
    sweep_summary,
    sweep_table,
)
from quorvex_mod_fund.tools.sweep_grid import combinations, parse_params
from quorvex_mod_fund.tools.sweep_output import (
    _check_output,
    _strategy_path,
    write_sweep,
)
from quorvex_mod_fund.tools.sweep_worker import run_combination

__all__ = [
    "SweepInterrupted",
    "check_scheduler_address",
    "combinations",
    "parse_params",
    "run_combination",
    "run_sweep",
    "sweep_config",
    "worker_count",
    "write_sweep",
]


def _check_blocks(
    blocks: int, trials: int, start: pd.Timestamp, end: pd.Timestamp, asked: bool
) -> None:
    """``--pbo-blocks`` within what memory holds and, when asked for, what the sweep's days
    allow (the default over too few days gives no PBO), before any run."""
    days = (end - start).days + 1
    most = overfitting.most_blocks(trials, days if asked else 1 << 62)
    if blocks <= most:
        return
    if asked and blocks > days // 2:
        why = "the period {:%Y-%m-%d} to {:%Y-%m-%d} has {} days, two a block at least".format(
            start, end, days
        )
    else:
        why = "{} blocks need about {:,.1f} GiB for {} combinations, more than {} GiB".format(
            blocks,
            overfitting.pbo_bytes(blocks, trials) / (1 << 30),
            trials,
            overfitting.PBO_MEMORY >> 30,
        )
    raise ValueError("--pbo-blocks {}: at most {} here ({})".format(blocks, most, why))


#: The most memory a sweep's combinations may take (bytes): each keeps its daily returns (held
#: once as they come and once side by side for the overfitting figures) and its entry of the
#: grid, its job and its task on the cluster (about ``COMBINATION_BYTES``).
RETURNS_MEMORY = 1 << 31
COMBINATION_BYTES = 4096


def _check_combinations(
    params: Mapping[str, Sequence[Any]], start: pd.Timestamp, end: pd.Timestamp
) -> None:
    """As many combinations as memory holds with their daily returns over the period, counted
    before the grid is built."""
    count = math.prod(
        len(values)
        for values in params.values()
        if hasattr(values, "__len__") and not isinstance(values, (str, bytes))
    )
    days = (end - start).days + 1
    per_combination = 16 * days + COMBINATION_BYTES
    if count * per_combination <= RETURNS_MEMORY:
        return
    raise ValueError(
        "--param: {:,} combinations; they and their daily returns over {:%Y-%m-%d} to "
        "{:%Y-%m-%d} ({:,} days) need about {:,.1f} GiB, more than {} GiB (at most {:,} combinations "
        "here)".format(
            count,
            start,
            end,
            days,
            count * per_combination / (1 << 30),
            RETURNS_MEMORY >> 30,
            RETURNS_MEMORY // per_combination,
        )
    )


def sweep_config(
    start: Any,
    end: Any,
    cash: float | None = None,
    store: str | os.PathLike[str] | None = None,
    mod_config: Mapping[str, Any] | None = None,
    dividend_reinvestment: bool = False,
    config: Mapping[str, Any] | None = None,
    benchmark: str | None = None,
    settlement: str | None = None,
) -> dict[str, Any]:
    """The configuration every combination runs with (no output, no progress bar)."""
    store = store or os.environ.get("LUMERAC_STORE")
    if store:
        if not Path(store).is_file():
            raise file_not_found("data store", store)
        store = str(Path(store).resolve())
    cfg: dict[str, Any] = {
        "base": {"start_date": str(start), "end_date": str(end)},
        "mod": {"fund": dict(mod_config or {})},
        "extra": {"show_progress": False, "output": None, "store": store},
    }
    if cash is not None:
        cfg["base"]["accounts"] = {
            DEFAULT_ACCOUNT_TYPE.STOCK.name: bounds.cash("--cash", cash)
        }
    if dividend_reinvestment:
        cfg["base"]["dividend_reinvestment"] = True
    if benchmark:
        cfg["extra"]["benchmark"] = str(benchmark)
    if settlement is not None:
        cfg["base"]["settlement"] = settlement
    for section, values in (config or {}).items():
        cfg[section] = {**cfg.get(section, {}), **values}
    return cfg


def run_sweep(
    strategy: str | os.PathLike[str] | Any,
    params: Mapping[str, Sequence[Any]],
    *,
    start: Any,
    end: Any,
    cash: float | None = None,
    store: str | os.PathLike[str] | None = None,
    mod_config: Mapping[str, Any] | None = None,
    dividend_reinvestment: bool = False,
    benchmark: str | None = None,
    settlement: str | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    output: str | os.PathLike[str] | None = None,
    metric: str = "sharpe_ratio",
    timeout: float | None = None,
    walk_forward: str | None = None,
    pbo_blocks: int | None = None,
    dashboard: str | None = None,
    progress: bool = True,
    config: Mapping[str, Any] | None = None,
) -> pd.DataFrame:
    """One backtest per combination of ``params`` (name -> values); a row per combination.

    ``strategy`` is a strategy file (or a module loaded from one). Runs on ``client`` when given,
    else on the cluster whose scheduler is at ``scheduler``, else on a local cluster of
    ``workers`` processes (at most one per core and one per combination; dask's dashboard at
    ``dashboard`` when given). ``timeout`` (seconds) stops a combination that runs longer.
    With ``output`` the table goes to ``OUTPUT/sweep.csv``, the sweep's figures to
    ``OUTPUT/sweep.json`` and a chart of ``metric`` to ``OUTPUT/sweep_heatmap.png`` (two
    parameters) or ``OUTPUT/sweep_parameters.png`` (three or more).

    ``table.attrs["sweep"]`` holds the sweep's figures: the best combination by ``metric``,
    its probabilistic and deflated Sharpe ratios and the probability of backtest overfitting
    (``pbo_blocks`` blocks), over the combinations that ran; the time taken. With
    ``walk_forward`` ("TRAIN:TEST", e.g. "36M:12M") the grid is also chosen from anew on each
    training window and run on the test window after it; ``table.attrs["walk_forward"]`` holds
    the out-of-sample result (see ``quorvex_mod_fund.tools.walkforward``), written to
    ``OUTPUT/walk_forward/``.
    """
    from quorvex_mod_fund.tools.walkforward_windows import (
        parse_walk_forward,
        walk_forward_windows,
    )

    path = _strategy_path(strategy)
    figures = [*SWEEP_FIGURES, *(BENCHMARK_FIGURES if benchmark else [])]
    if metric not in figures:
        raise ValueError(f"metric must be one of {', '.join(figures)}; got {metric!r}")
    if timeout is not None and not (
        isinstance(timeout, (int, float))
        and not isinstance(timeout, bool)
        and math.isfinite(timeout)
        and timeout > 0
    ):
        raise ValueError(
            f"--timeout must be a positive number of seconds, got {timeout!r}"
        )
    if timeout is not None:
        bounds.longest_wait("--timeout", timeout)
    if dashboard is not None:
        dashboard = check_dashboard_address(dashboard)
    if workers is not None and (
        isinstance(workers, bool) or not isinstance(workers, numbers.Integral)
    ):
        raise ValueError(f"--workers must be a whole number, got {workers!r}")
    asked = pbo_blocks is not None
    pbo_blocks = overfitting.DEFAULT_BLOCKS if pbo_blocks is None else pbo_blocks
    if (
        isinstance(pbo_blocks, bool)
        or not isinstance(pbo_blocks, int)
        or pbo_blocks < 2
        or pbo_blocks % 2
    ):
        raise ValueError(
            f"--pbo-blocks must be an even number, 2 or more, got {pbo_blocks!r}"
        )
    first, last = bounds.period(start, end)
    _check_combinations(params, first, last)
    combos = combinations(params)
    _check_blocks(
        pbo_blocks, len(combos), pd.Timestamp(start), pd.Timestamp(end), asked
    )
    cfg = sweep_config(
        start,
        end,
        cash,
        store,
        mod_config,
        dividend_reinvestment,
        config,
        benchmark,
        settlement,
    )
    windows = None
    if walk_forward is not None:
        windows = walk_forward_windows(
            parse_walk_forward(walk_forward), pd.Timestamp(start), pd.Timestamp(end)
        )
    if output is not None:
        _check_output(Path(output))
    own = client is None
    cluster = None
    if own:
        client, cluster = _client(workers, scheduler, len(combos), dashboard)
    began = time.perf_counter()
    try:
        jobs = [(cfg, combo) for combo in combos]
        rows, interrupted = run_jobs(client, path, jobs, timeout, progress, "sweep")
        table, returns = sweep_table(params, combos, rows, figures)
        summary = sweep_summary(
            table, returns, list(params), metric, pbo_blocks, len(combos)
        )
        summary["sweep_seconds"] = time.perf_counter() - began
        table.attrs["sweep"] = summary
        if interrupted:
            if output is not None:
                write_sweep(Path(output), table, list(params), metric)
            raise SweepInterrupted(table, len(combos))
        if windows is not None:
            from quorvex_mod_fund.tools.walkforward import run_walk_forward

            try:
                table.attrs["walk_forward"] = run_walk_forward(
                    client,
                    path,
                    cfg,
                    combos,
                    windows,
                    metric,
                    timeout,
                    progress,
                    str(walk_forward),
                    table,
                    None if output is None else Path(output) / "walk_forward",
                )
            except KeyboardInterrupt:
                if output is not None:
                    write_sweep(Path(output), table, list(params), metric)
                raise SweepInterrupted(table, len(combos)) from None
            summary["walk_forward"] = table.attrs["walk_forward"].figures()
            summary["sweep_seconds"] = time.perf_counter() - began
    finally:
        if own:
            client.close()
            if cluster is not None:
                cluster.close()
    if output is not None:
        write_sweep(Path(output), table, list(params), metric)
    return table
