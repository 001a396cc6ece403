"""Parameter sweep on dask.distributed: the same 16 backtests on 1, 2 and 4 local worker processes.

    .venv/bin/python bench/sweep_bench.py        the figures as one JSON line

The 16 combinations of the monthly plan (saving x bond weight) run over five years of the demo store
(built once into bench/.cache/). Each cluster is started and each worker has run one short backtest (imports, store opened)
before the clock starts: the figure is the sweep itself (the quicker of two), measured side by side in
one run.
``sweep_speedup_N`` is the time on one worker over the time on N (goal at 4 workers: 3x or more).
"""

from __future__ import annotations

import json
import logging
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
STORE = BENCH / ".cache" / "sweep-demo.duckdb"
STRATEGY = ROOT / "examples" / "monthly_plan.py"
GRID = {"saving": [1000.0, 2000.0, 3000.0, 4000.0], "bond_weight": [0.2, 0.4, 0.6, 0.8]}
WINDOW = ("2020-01-01", "2024-12-31")
WORKERS = (1, 2, 4)
#: Sweeps timed per cluster; the quickest counts (the machine is shared: others' load comes and goes).
REPEATS = 2


def _store() -> Path:
    """The demo store (300 synthetic funds, 2015-2024), built once."""
    if not STORE.is_file():
        STORE.parent.mkdir(parents=True, exist_ok=True)
        partial = STORE.with_name(STORE.name + ".part")
        partial.unlink(missing_ok=True)
        command = [
            sys.executable,
            "-m",
            "lumerac",
            "demo-store",
            "--store",
            str(partial),
        ]
        subprocess.run(command, check=True, capture_output=True)
        partial.replace(STORE)
    return STORE


def _warm(store: str) -> None:
    """One month's backtest on the worker: its imports, and the store opened once."""
    from quorvex.run.sweep import run_combination, sweep_config

    config = sweep_config("2020-01-01", "2020-01-31", 100_000, store)
    run_combination(str(STRATEGY), config, {})


def _sweep_seconds(workers: int, store: Path) -> float:
    from dask.distributed import Client, LocalCluster
    from quorvex.run.sweep import run_sweep

    with (
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        client.wait_for_workers(workers)
        client.run(_warm, str(store))
        times = []
        for _ in range(REPEATS):
            began = time.perf_counter()
            table = run_sweep(
                STRATEGY,
                GRID,
                start=WINDOW[0],
                end=WINDOW[1],
                cash=100_000,
                store=store,
                client=client,
                progress=False,
            )
            times.append(time.perf_counter() - began)
            failed = table[table["error"] != ""]
            if len(failed):
                raise RuntimeError(
                    f"sweep combinations failed: {failed['error'].tolist()}"
                )
    return min(times)


def run() -> dict[str, float]:
    store = _store()
    runs = len(GRID["saving"]) * len(GRID["bond_weight"])
    seconds = {n: _sweep_seconds(n, store) for n in WORKERS}
    figures: dict[str, float] = {}
    for n in WORKERS:
        figures[f"sweep_runs_per_s_{n}"] = runs / seconds[n]
        if n > 1:
            figures[f"sweep_speedup_{n}"] = seconds[1] / seconds[n]
    return figures


if __name__ == "__main__":
    print(json.dumps(run()))
