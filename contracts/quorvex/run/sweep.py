"""Parameter sweeps: one backtest per combination of parameter values, on dask.distributed workers.

``python -m quorvex sweep STRATEGY.py --param NAME=V1,V2,... [--param ...] --start D --end D
--store FILE [--workers N | --scheduler ADDRESS]`` runs every combination on a local cluster of
worker processes (by default) or on an existing cluster, and writes ``sweep.csv`` (the parameters
and figures of each combination) and, for two parameters, ``sweep_heatmap.png``. ``run_sweep``
does the same from Python and returns the table.

The strategy reads its combination from ``context.params``. Values are read as numbers, true/false
or text; they are never evaluated. Each worker runs one backtest at a time and opens the store
read-only; the strategy file and the store must be readable at the same paths on every worker.
A combination that fails is reported with its error; the others still finish.
"""

from __future__ import annotations

import argparse
import itertools
import logging
import math
import os
import re
import sys
import threading
import traceback
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

import pandas as pd

from quorvex.const import DEFAULT_ACCOUNT_TYPE
from quorvex.run.engine import file_not_found
from quorvex.run.outputs import not_a_directory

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
#: Schemes of a scheduler address: plain TCP on a network you trust, or TLS (dask's TLS settings).
SCHEDULER_SCHEMES = ("tcp", "tls")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

# One backtest at a time per worker process: a run owns the process's environment and store.
_RUN_LOCK = threading.Lock()


# parameters
def parse_value(text: str) -> Any:
    """true/false, an integer, a decimal number, or the text itself (never evaluated)."""
    from quorvex.run.cli import parse_value as parse

    return parse(text)


def parse_param(item: str) -> tuple[str, list[Any]]:
    """``NAME=V1,V2,...`` as (name, values)."""
    name, sep, values = item.partition("=")
    name = name.strip()
    if not sep or not _NAME.match(name):
        raise ValueError(
            f"--param expects NAME=V1,V2,... with NAME a Python name, got {item!r}"
        )
    texts = [v.strip() for v in values.split(",")]
    if any(t == "" for t in texts):
        raise ValueError(f"--param {name}: empty value in {values!r}")
    return name, [parse_value(t) for t in texts]


def parse_params(items: Iterable[str]) -> dict[str, list[Any]]:
    grid: dict[str, list[Any]] = {}
    for item in items:
        name, values = parse_param(item)
        if name in grid:
            raise ValueError(f"--param {name} is given twice")
        grid[name] = values
    return grid


def combinations(grid: Mapping[str, Sequence[Any]]) -> list[dict[str, Any]]:
    """Every combination of the values, the first parameter varying slowest."""
    names = list(grid)
    for name in names:
        if isinstance(grid[name], (str, bytes)) or len(grid[name]) == 0:
            raise ValueError(
                f"parameter {name!r} needs a list of values, got {grid[name]!r}"
            )
    return [
        dict(zip(names, values, strict=True))
        for values in itertools.product(*grid.values())
    ]


def check_scheduler_address(address: str) -> str:
    """``tcp://HOST:PORT`` or ``tls://HOST:PORT``; anything else is refused."""
    parts = urlsplit(address.strip())
    try:
        port = parts.port
    except ValueError:
        port = None
    if (
        parts.scheme not in SCHEDULER_SCHEMES
        or not parts.hostname
        or port is None
        or parts.path not in ("", "/")
        or parts.query
        or parts.username
    ):
        raise ValueError(
            f"scheduler address must be tcp://HOST:PORT or tls://HOST:PORT, got {address!r}"
        )
    return f"{parts.scheme}://{parts.netloc}"


# one combination, on a worker
def run_combination(
    strategy: str, config: dict[str, Any], params: dict[str, Any]
) -> dict[str, Any]:
    """The figures of one backtest, or its error (``error``: the exception's type and text)."""
    from quorvex.run.engine import run_file

    run_config = {
        **config,
        "extra": {**config.get("extra", {}), "params": dict(params)},
    }
    host_log = logging.getLogger("quorvex")
    with _RUN_LOCK:
        level = host_log.level
        host_log.setLevel(
            logging.ERROR
        )  # a sweep reports errors, not each run's warnings
        try:
            result = run_file(strategy, run_config)
        except Exception as exc:  # reported in the table; the other combinations go on
            last = traceback.extract_tb(exc.__traceback__)[-1:]
            where = f" ({Path(last[0].filename).name}:{last[0].lineno})" if last else ""
            return {"error": f"{type(exc).__name__}: {exc}{where}"}
        finally:
            host_log.setLevel(level)
    return {name: result.summary.get(name, math.nan) for name in SWEEP_FIGURES} | {
        "error": ""
    }


# the sweep
def sweep_config(
    start: Any,
    end: Any,
    cash: float | None = None,
    store: str | os.PathLike[str] | None = None,
    mod_config: Mapping[str, Any] | None = None,
    dividend_reinvestment: bool = False,
    config: Mapping[str, Any] | None = None,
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
        cfg["base"]["accounts"] = {DEFAULT_ACCOUNT_TYPE.STOCK.name: float(cash)}
    if dividend_reinvestment:
        cfg["base"]["dividend_reinvestment"] = True
    for section, values in (config or {}).items():
        cfg[section] = {**cfg.get(section, {}), **values}
    return cfg


def _client(workers: int | None, scheduler: str | None, jobs: int) -> tuple[Any, Any]:
    from dask.distributed import Client, LocalCluster

    if scheduler:
        return Client(check_scheduler_address(scheduler), timeout="30s"), None
    count = workers if workers is not None else min(os.cpu_count() or 1, jobs)
    if count < 1:
        raise ValueError(f"--workers must be at least 1, got {count}")
    cluster = LocalCluster(
        n_workers=count,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    return Client(cluster), cluster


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
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    output: str | os.PathLike[str] | None = None,
    metric: str = "sharpe_ratio",
    progress: bool = True,
    config: Mapping[str, Any] | None = None,
) -> pd.DataFrame:
    """One backtest per combination of ``params`` (name -> values); a row per combination.

    ``strategy`` is a strategy file (or a module loaded from one). Runs on ``client`` when given,
    else on the cluster whose scheduler is at ``scheduler``, else on a local cluster of
    ``workers`` processes (one per core, at most one per combination). With ``output`` the table
    goes to ``OUTPUT/sweep.csv`` and, for two parameters, a heatmap of ``metric`` to
    ``OUTPUT/sweep_heatmap.png``.
    """
    from dask.distributed import as_completed

    from quorvex.run.progress import progress_bar

    path = _strategy_path(strategy)
    if metric not in SWEEP_FIGURES:
        raise ValueError(
            f"metric must be one of {', '.join(SWEEP_FIGURES)}; got {metric!r}"
        )
    combos = combinations(params)
    cfg = sweep_config(
        start, end, cash, store, mod_config, dividend_reinvestment, config
    )
    if output is not None:
        _check_output(Path(output))
    own = client is None
    cluster = None
    if own:
        client, cluster = _client(workers, scheduler, len(combos))
    try:
        futures = {
            client.submit(run_combination, path, cfg, combo, pure=False): i
            for i, combo in enumerate(combos)
        }
        rows: list[dict[str, Any]] = [{} for _ in combos]
        done = as_completed(list(futures))
        for future in progress_bar(done, progress, "sweep", "run", total=len(combos)):
            try:
                figures = future.result()
            except Exception as exc:  # a worker lost, say
                figures = {"error": f"{type(exc).__name__}: {exc}"}
            rows[futures[future]] = figures
    finally:
        if own:
            client.close()
            if cluster is not None:
                cluster.close()
    table = pd.DataFrame(
        [{**combo, **row} for combo, row in zip(combos, rows, strict=True)],
        columns=[*params, *SWEEP_FIGURES, "error"],
    )
    if output is not None:
        write_sweep(Path(output), table, list(params), metric)
    return table


def _strategy_path(strategy: Any) -> str:
    path = getattr(strategy, "__file__", strategy)
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(
            "a sweep runs a strategy file: give its path (or a module loaded from one)"
        )
    path = Path(path)
    if not path.is_file():
        raise file_not_found("strategy file", path)
    return str(path.resolve())


def _check_output(directory: Path) -> None:
    if directory.exists() and not directory.is_dir():
        raise not_a_directory(directory)


def write_sweep(
    directory: Path, table: pd.DataFrame, names: list[str], metric: str
) -> None:
    from quorvex.run.charts import sweep_heatmap

    directory.mkdir(parents=True, exist_ok=True)
    table.to_csv(directory / "sweep.csv", index=False)
    if len(names) == 2:
        (directory / "sweep_heatmap.png").write_bytes(
            sweep_heatmap(table, names, metric)
        )


# command line
def add_sweep_parser(commands: Any) -> None:
    from quorvex.run.cli import add_run_arguments

    sweep = commands.add_parser(
        "sweep", help="run a strategy once per combination of parameters"
    )
    sweep.add_argument(
        "strategy", help="strategy file (.py); reads its values from context.params"
    )
    sweep.add_argument(
        "--param",
        action="append",
        required=True,
        metavar="NAME=V1,V2,...",
        help="values of one parameter (repeatable); every combination is run",
    )
    add_run_arguments(sweep)
    where = sweep.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=int,
        help="worker processes of the local cluster (default: one per core, at most one per run)",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on an existing cluster: tcp://HOST:PORT or tls://...",
    )
    sweep.add_argument(
        "--output", default="out/sweep", help="directory for sweep.csv (out/sweep)"
    )
    sweep.add_argument(
        "--metric", default="sharpe_ratio", help="figure of the heatmap (sharpe_ratio)"
    )
    sweep.add_argument("--quiet", action="store_true", help="no progress bar")


def sweep_main(args: argparse.Namespace) -> int:
    from quorvex.run.cli import one_line, parse_mod_config

    try:
        table = run_sweep(
            args.strategy,
            parse_params(args.param),
            start=args.start,
            end=args.end,
            cash=args.cash,
            store=args.store,
            mod_config=parse_mod_config(args.mod_config),
            dividend_reinvestment=args.dividend_reinvestment,
            workers=args.workers,
            scheduler=args.scheduler,
            output=args.output,
            metric=args.metric,
            progress=not args.quiet,
        )
    except Exception as exc:
        print(f"error: {one_line(exc)}", file=sys.stderr)
        return 1
    failed = table[table["error"] != ""]
    shown = table.drop(columns="error")
    with pd.option_context("display.width", 200, "display.max_columns", 30):
        print(shown.to_string(index=False, float_format=lambda v: f"{v:.4g}"))
    for _, row in failed.iterrows():
        combo = ", ".join(
            f"{k}={row[k]}" for k in table.columns[: -len(SWEEP_FIGURES) - 1]
        )
        print(f"combination {combo} failed: {row['error']}", file=sys.stderr)
    print(
        f"{len(table) - len(failed)} of {len(table)} combinations ran; written to {args.output}"
    )
    return 1 if len(failed) == len(table) else 0
