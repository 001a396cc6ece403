"""Parameter sweeps: one backtest per combination of parameter values, on dask.distributed workers.

``python -m quorvex_mod_fund sweep STRATEGY.py --param NAME=V1,V2,... [--param ...] --start D --end D
--store FILE [--workers N | --scheduler ADDRESS]`` runs every combination on a local cluster of
worker processes (by default) or on an existing cluster, and writes ``sweep.csv`` (the parameters
and figures of each combination), ``sweep.json`` (the sweep's own figures: the best combination,
how likely it is a fluke, the time taken) and a chart of ``--metric``. ``run_sweep`` does the same
from Python and returns the table, the sweep's figures in ``table.attrs["sweep"]``.

The strategy reads its combination from ``context.params``. Values are read as numbers, true/false
or text; they are never evaluated. Each worker runs one backtest at a time and keeps the store
open from one to the next; the strategy file and the store must be readable at the same paths on
every worker. A combination that fails (or runs past ``timeout``) is reported with its error; the
others still finish.
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import ctypes
import itertools
import json
import logging
import math
import os
import re
import signal
import sys
import threading
import time
import traceback
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

import numpy as np
import pandas as pd
from quorvex.const import DEFAULT_ACCOUNT_TYPE

from quorvex_mod_fund.tools import overfitting
from quorvex_mod_fund.tools.backtest import file_not_found
from quorvex_mod_fund.tools.outputs import not_a_directory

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
#: Schemes of a scheduler address: plain TCP on a network you trust, or TLS (dask's TLS settings).
SCHEDULER_SCHEMES = ("tcp", "tls")
#: Where ``--dashboard`` without an address serves dask's dashboard.
DEFAULT_DASHBOARD = "127.0.0.1:8787"
#: Seconds a combination past its timeout is given to stop before its worker is restarted.
STOP_GRACE = 2.0
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_SPELLED_NON_FINITE = re.compile(r"[+-]?(inf|infinity|nan)", re.IGNORECASE)

# One backtest at a time per worker process: a run owns the process's environment and store.
_RUN_LOCK = threading.Lock()
# Set once a run past its timeout could not be stopped: it still owns the process, which the
# sweep restarts; until then no other run starts here.
_HELD = threading.Event()
#: Seconds a run waits for the restart of a worker held that way before giving up.
HELD_WAIT = 120.0


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C during a sweep; ``table`` holds the combinations that had finished (written out)."""

    def __init__(self, table: pd.DataFrame, total: int) -> None:
        super().__init__(f"{len(table)} of {total} combinations finished")
        self.table = table
        self.total = total


class CombinationTimeout(Exception):
    """A combination ran past its time."""


# parameters
def parse_value(text: str) -> Any:
    """true/false, an integer, a decimal number, or the text itself (never evaluated)."""
    from quorvex_mod_fund.tools.cli import parse_value as parse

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
    parsed = [parse_value(t) for t in texts]
    for text, value in zip(texts, parsed, strict=True):
        if (
            isinstance(value, float)
            and not math.isfinite(value)
            and not _SPELLED_NON_FINITE.fullmatch(text)
        ):
            raise ValueError(
                f"--param {name}: {_shortened(text)} is too large a number "
                f"(the largest is about {sys.float_info.max:.4g})"
            )
    return name, parsed


def _shortened(text: str) -> str:
    if len(text) <= 24:
        return repr(text)
    return f"'{text[:12]}...{text[-4:]}' ({len(text)} characters)"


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
    try:
        parts = urlsplit(address.strip())
        port = parts.port
    except ValueError:  # an unclosed [IPv6 address, a port that is no number
        parts, port = urlsplit(""), None
    if (
        parts.scheme not in SCHEDULER_SCHEMES
        or not parts.hostname
        or port is None
        or parts.path not in ("", "/")
        or parts.query
        or parts.username
    ):
        raise ValueError(
            f"--scheduler: a scheduler address is tcp://HOST:PORT or tls://HOST:PORT, got {address!r}"
        )
    return f"{parts.scheme}://{parts.netloc}"


# one combination, on a worker
def run_combination(
    strategy: str,
    config: dict[str, Any],
    params: dict[str, Any],
    timeout: float | None = None,
) -> dict[str, Any]:
    """The figures of one backtest, or its error (``error``: the exception's type and text).

    Also ``seconds`` (the backtest's own time) and ``returns`` (its daily returns, for the
    sweep's overfitting figures). Past ``timeout`` seconds the run is stopped and reported as
    timed out; a run that cannot be stopped (stuck outside Python code) is flagged ``stuck``
    with the worker's address, so the sweep restarts that worker.
    """
    from quorvex_mod_fund.tools.backtest import run_file

    run_config = {
        **config,
        "extra": {**config.get("extra", {}), "params": dict(params)},
    }
    if _HELD.is_set():
        time.sleep(
            HELD_WAIT
        )  # the restart ends this process first; the run goes elsewhere
        return {"error": "the worker is held by a run that could not be stopped"}
    host_log = logging.getLogger("quorvex")
    with _RUN_LOCK:
        level = host_log.level
        host_log.setLevel(
            logging.ERROR
        )  # a sweep reports errors, not each run's warnings
        began = time.perf_counter()
        try:
            result = _within(timeout, lambda: run_file(strategy, run_config))
        except CombinationTimeout as exc:
            figures: dict[str, Any] = {"error": f"timed out after {timeout:g} s"}
            if exc.args and exc.args[0] == "stuck":
                _HELD.set()
                figures |= {"stuck": True, "worker": _worker_address()}
            return figures | {"seconds": time.perf_counter() - began}
        except SystemExit as exc:  # the strategy's own sys.exit(), named as such
            return {
                "error": f"SystemExit: the strategy called sys.exit({exc.code!r})"
                + _where(exc),
                "seconds": time.perf_counter() - began,
            }
        except Exception as exc:  # reported in the table; the other combinations go on
            return {
                "error": f"{type(exc).__name__}: {exc}{_where(exc)}",
                "seconds": time.perf_counter() - began,
            }
        finally:
            host_log.setLevel(level)
        seconds = time.perf_counter() - began
    figures = {
        name: result.summary.get(name, math.nan)
        for name in (*SWEEP_FIGURES, *BENCHMARK_FIGURES)
        if name in SWEEP_FIGURES or name in result.summary
    }
    returns = (
        result.tear_sheet.returns.to_numpy(dtype="float64")
        if result.tear_sheet is not None
        else np.array([])
    )
    return figures | {"error": "", "seconds": seconds, "returns": returns}


def _where(exc: BaseException) -> str:
    last = traceback.extract_tb(exc.__traceback__)[-1:]
    return f" ({Path(last[0].filename).name}:{last[0].lineno})" if last else ""


def _worker_address() -> str | None:
    try:
        from dask.distributed import get_worker

        return str(get_worker().address)
    except ValueError:  # not on a worker
        return None


def _within(timeout: float | None, call: Callable[[], Any]) -> Any:
    """``call()``, stopped with CombinationTimeout once it has run ``timeout`` seconds."""
    if timeout is None:
        return call()
    outcome: dict[str, Any] = {}

    def target() -> None:
        try:
            outcome["value"] = call()
        except BaseException as exc:
            outcome["error"] = exc

    thread = threading.Thread(target=target, name="sweep-combination", daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        # raised in the run's thread at its next Python instruction; a run waiting in C code
        # (a sleep, a query) does not see it, and its worker is restarted instead
        ctypes.pythonapi.PyThreadState_SetAsyncExc(
            ctypes.c_ulong(thread.ident or 0), ctypes.py_object(CombinationTimeout)
        )
        thread.join(STOP_GRACE)
        raise CombinationTimeout("stuck" if thread.is_alive() else "stopped")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# the sweep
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
        cfg["base"]["accounts"] = {DEFAULT_ACCOUNT_TYPE.STOCK.name: float(cash)}
    if dividend_reinvestment:
        cfg["base"]["dividend_reinvestment"] = True
    if benchmark:
        cfg["extra"]["benchmark"] = str(benchmark)
    if settlement is not None:
        cfg["base"]["settlement"] = settlement
    for section, values in (config or {}).items():
        cfg[section] = {**cfg.get(section, {}), **values}
    return cfg


def worker_count(workers: int | None, jobs: int) -> int:
    """Worker processes of a local cluster: as asked (else one per core), at most one per core
    and one per combination."""
    if workers is not None and workers < 1:
        raise ValueError(f"--workers must be at least 1, got {workers}")
    cores = os.cpu_count() or 1
    return max(1, min(workers if workers is not None else cores, cores, jobs))


def _client(
    workers: int | None, scheduler: str | None, jobs: int, dashboard: str | None
) -> tuple[Any, Any]:
    from dask.distributed import Client, LocalCluster

    if scheduler:
        return Client(check_scheduler_address(scheduler), timeout="30s"), None
    count = worker_count(workers, jobs)
    check_main_guard()
    # without a dashboard the scheduler's HTTP server takes any free port, not dask's 8787
    http = (
        {}
        if dashboard
        else {"scheduler_kwargs": {"dashboard": False, "dashboard_address": ":0"}}
    )
    with _ctrl_c_left_to_the_sweep():
        cluster = LocalCluster(
            n_workers=count,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=dashboard,
            silence_logs=logging.ERROR,
            **http,
        )
    if dashboard:
        print(f"dask dashboard: {cluster.dashboard_link}", file=sys.stderr)
    return Client(cluster), cluster


@contextlib.contextmanager
def _ctrl_c_left_to_the_sweep() -> Iterator[None]:
    """Worker processes started here ignore Ctrl-C: the sweep itself stops them, quietly."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def check_main_guard() -> None:
    """Refuse a local sweep started by a script's top-level code outside its main guard.

    The worker processes start by importing the script that runs the sweep; unguarded, it would
    start the sweep again in each of them.
    """
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    found = getattr(main, "__spec__", None)
    if (
        main is None
        or not path
        or (found is not None and found.name.endswith("__main__"))
    ):
        return  # an interactive session, python -c, python -m package: nothing re-imported
    frame = sys._getframe(1)
    while frame is not None and not (
        frame.f_code.co_name == "<module>"
        and frame.f_globals is vars(main)
        and os.path.realpath(frame.f_code.co_filename) == os.path.realpath(path)
    ):
        frame = frame.f_back  # type: ignore[assignment]
    if frame is None:
        return
    line = frame.f_lineno
    try:
        tree = ast.parse(Path(path).read_text(encoding="utf-8"))
    except (OSError, SyntaxError, ValueError):
        return
    for node in tree.body:
        if isinstance(node, ast.If) and _is_main_test(node.test):
            end = node.end_lineno or node.lineno
            if node.lineno <= line <= end:
                return
    raise RuntimeError(
        f"run_sweep is called at the top level of {Path(path).name} (line {line}), outside "
        f'`if __name__ == "__main__":`; the worker processes start by importing that script '
        "and would start the sweep again: call it under that guard"
    )


def _is_main_test(test: ast.expr) -> bool:
    if not (
        isinstance(test, ast.Compare)
        and len(test.ops) == 1
        and isinstance(test.ops[0], ast.Eq)
    ):
        return False
    sides = [test.left, test.comparators[0]]
    names = [s for s in sides if isinstance(s, ast.Name) and s.id == "__name__"]
    texts = [s for s in sides if isinstance(s, ast.Constant) and s.value == "__main__"]
    return len(names) == 1 and len(texts) == 1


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
    pbo_blocks: int = overfitting.DEFAULT_BLOCKS,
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
    from quorvex_mod_fund.tools.walkforward import (
        parse_walk_forward,
        walk_forward_windows,
    )

    path = _strategy_path(strategy)
    figures = [*SWEEP_FIGURES, *(BENCHMARK_FIGURES if benchmark else [])]
    if metric not in figures:
        raise ValueError(f"metric must be one of {', '.join(figures)}; got {metric!r}")
    if timeout is not None and not (
        isinstance(timeout, (int, float)) and math.isfinite(timeout) and timeout > 0
    ):
        raise ValueError(
            f"--timeout must be a positive number of seconds, got {timeout!r}"
        )
    if pbo_blocks < 2 or pbo_blocks % 2:
        raise ValueError(
            f"--pbo-blocks must be an even number, 2 or more, got {pbo_blocks}"
        )
    combos = combinations(params)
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


def run_jobs(
    client: Any,
    path: str,
    jobs: Sequence[tuple[dict[str, Any], dict[str, Any]]],
    timeout: float | None,
    progress: bool,
    desc: str,
) -> tuple[list[dict[str, Any] | None], bool]:
    """Each (configuration, combination) run on the cluster: its figures (None for one that did
    not finish), and whether Ctrl-C stopped the lot."""
    from dask.distributed import as_completed

    from quorvex_mod_fund.tools.progress import progress_bar

    futures = [
        client.submit(run_combination, path, job_cfg, combo, timeout, pure=False)
        for job_cfg, combo in jobs
    ]
    position = {future.key: i for i, future in enumerate(futures)}
    rows: list[dict[str, Any] | None] = [None] * len(jobs)
    done = as_completed(futures)
    futures = []  # each result is let go once fetched: a worker restart loses none
    try:
        for future in progress_bar(done, progress, desc, "run", total=len(jobs)):
            try:
                figures = future.result()
            except Exception as exc:  # a worker lost, say
                figures = {"error": _lost(exc)}
            future.release()
            if figures.pop("stuck", False):
                _restart(client, figures.pop("worker", None))
            figures.pop("worker", None)
            rows[position[future.key]] = figures
    except KeyboardInterrupt:
        client.cancel(list(done.futures))
        return rows, True
    return rows, False


def _lost(exc: BaseException) -> str:
    if type(exc).__name__ == "KilledWorker":
        return (
            "the worker process ended while running this combination "
            "(the strategy ended its process, or ran out of memory)"
        )
    return f"{type(exc).__name__}: {exc}"


def _restart(client: Any, address: str | None) -> None:
    """A worker holding a run that could not be stopped starts afresh (others lose nothing)."""
    if address is None:
        return
    with contextlib.suppress(Exception):  # a cluster without nannies cannot restart one
        client.restart_workers([address], timeout=60)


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
    """sweep.csv, sweep.json and the chart of ``metric`` (two parameters or more)."""
    from quorvex_mod_fund.tools.charts import sweep_heatmap, sweep_parameters

    directory.mkdir(parents=True, exist_ok=True)
    table.to_csv(directory / "sweep.csv", index=False)
    summary = table.attrs.get("sweep")
    if summary is not None:
        (directory / "sweep.json").write_text(
            json.dumps(_json_ready(summary), indent=2) + "\n", encoding="utf-8"
        )
    if len(names) == 2:
        (directory / "sweep_heatmap.png").write_bytes(
            sweep_heatmap(table, names, metric)
        )
    elif len(names) > 2:
        (directory / "sweep_parameters.png").write_bytes(
            sweep_parameters(table, names, metric)
        )


def _json_ready(value: Any) -> Any:
    if isinstance(value, Mapping):
        return {str(k): _json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    return _plain(value)


# command line
def add_sweep_parser(commands: Any) -> None:
    from quorvex.utils.config import SETTLEMENTS

    from quorvex_mod_fund.tools.cli import add_run_arguments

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
    sweep.add_argument(
        "--settlement",
        choices=SETTLEMENTS,
        default=None,
        help="realistic (default) or instant, as for run",
    )
    sweep.add_argument(
        "--benchmark",
        metavar="ID",
        help="fund or index series of the store to compare against (adds alpha, beta, ...)",
    )
    where = sweep.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=int,
        help="worker processes of the local cluster (default: one per core; at most one per "
        "core and one per combination)",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on an existing cluster: tcp://HOST:PORT or tls://...",
    )
    sweep.add_argument(
        "--dashboard",
        nargs="?",
        const=DEFAULT_DASHBOARD,
        metavar="ADDRESS",
        help=f"serve dask's dashboard of the local cluster (at {DEFAULT_DASHBOARD})",
    )
    sweep.add_argument(
        "--timeout",
        type=float,
        metavar="SECONDS",
        help="stop a combination that runs longer, and report it as timed out",
    )
    sweep.add_argument(
        "--walk-forward",
        metavar="TRAIN:TEST",
        help="choose the best combination on each training window (e.g. 36M:12M) and run it "
        "on the test window after it; report the stitched test windows",
    )
    sweep.add_argument(
        "--pbo-blocks",
        type=int,
        default=overfitting.DEFAULT_BLOCKS,
        metavar="S",
        help=f"blocks of days for the probability of backtest overfitting ({overfitting.DEFAULT_BLOCKS})",
    )
    sweep.add_argument(
        "--output", default="out/sweep", help="directory for sweep.csv (out/sweep)"
    )
    sweep.add_argument(
        "--metric",
        default="sharpe_ratio",
        help="figure that picks the best combination and fills the heatmap (sharpe_ratio)",
    )
    sweep.add_argument("--quiet", action="store_true", help="no progress bar")


def sweep_main(args: argparse.Namespace) -> int:
    from quorvex_mod_fund.tools.cli import one_line, parse_mod_config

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
            benchmark=args.benchmark,
            settlement=args.settlement,
            workers=args.workers,
            scheduler=args.scheduler,
            dashboard=args.dashboard,
            output=args.output,
            metric=args.metric,
            timeout=args.timeout,
            walk_forward=args.walk_forward,
            pbo_blocks=args.pbo_blocks,
            progress=not args.quiet,
        )
    except SweepInterrupted as stop:
        print(
            f"interrupted: {len(stop.table)} of {stop.total} combinations finished, "
            f"written to {Path(args.output) / 'sweep.csv'}",
            file=sys.stderr,
        )
        return 130
    except KeyboardInterrupt:
        print("interrupted; nothing written", file=sys.stderr)
        return 130
    except Exception as exc:
        print(f"error: {one_line(exc)}", file=sys.stderr)
        return 1
    names = list(parse_params(args.param))
    failed = table[table["error"] != ""]
    shown = table.drop(columns=["error", "seconds"])
    with pd.option_context("display.width", 200, "display.max_columns", 30):
        print(shown.to_string(index=False, float_format=lambda v: f"{v:.4g}"))
    for _, row in failed.iterrows():
        combo = ", ".join(f"{k}={row[k]}" for k in names)
        print(f"combination {combo} failed: {row['error']}", file=sys.stderr)
    print(format_sweep_summary(table.attrs["sweep"]))
    walk = table.attrs.get("walk_forward")
    if walk is not None:
        print(walk.format())
    print(
        f"{len(table) - len(failed)} of {len(table)} combinations ran; written to {args.output}"
    )
    return 1 if len(failed) == len(table) else 0
