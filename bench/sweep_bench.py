"""Parameter sweep on dask.distributed: the same backtests on 1, 2, 4 and 8 local worker processes.

    .venv/bin/python bench/sweep_bench.py        the figures as one JSON line

The monthly plan (saving x bond weight) runs over five years of the demo store (built once into
bench/.cache/): 16 combinations on 1, 2 and 4 workers, 64 on 1 and 8. Each cluster is started and
each worker has run one short backtest (imports, store opened) before the clock starts: the figure
is the sweep itself (the quicker of two, one for the long 64 on one worker), measured side by side
in one run.
``sweep_speedup_N`` is the time on one worker over the time on N (16 combinations for 2 and 4 workers,
goal at 4: 3x or more; 64 for 8 workers, goal: 6x or more on 8 cores). ``sweep_overhead_ms_N`` is
the worker time per combination beyond the backtest's own (N workers x the sweep's time, less the
backtests' own seconds, over the combinations) in the 64-combination sweep.
"""

from __future__ import annotations

import json
import logging
import math
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import benchlib  # noqa: E402

STORE = BENCH / ".cache" / "sweep-demo.duckdb"
STRATEGY = ROOT / "examples" / "monthly_plan.py"
GRID = {"saving": [1000.0, 2000.0, 3000.0, 4000.0], "bond_weight": [0.2, 0.4, 0.6, 0.8]}
#: 64 combinations: eight savings by eight bond weights.
GRID_64 = {
    "saving": [1000.0 * k for k in range(1, 9)],
    "bond_weight": [0.1 * k for k in range(1, 9)],
}
WINDOW = ("2020-01-01", "2024-12-31")
#: Worker counts, and the grids timed on each (name -> repeats).
PLAN: dict[int, dict[str, int]] = {
    1: {"16": 2, "64": 1},
    2: {"16": 2},
    4: {"16": 2},
    8: {"64": 2},
}
GRIDS = {"16": GRID, "64": GRID_64}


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
    sweep = benchlib.sweep_tools()
    run_combination, sweep_config = sweep.run_combination, sweep.sweep_config

    config = sweep_config("2020-01-01", "2020-01-31", 100_000, store)
    run_combination(str(STRATEGY), config, {})


def _sweep_seconds(workers: int, store: Path) -> dict[str, tuple[float, float]]:
    """Per grid timed on this many workers: the quickest sweep's time and its backtests' own seconds."""
    from dask.distributed import Client, LocalCluster

    run_sweep = benchlib.sweep_tools().run_sweep

    with (
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            # the scheduler's HTTP server on any free port, not dask's 8787
            scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"},
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        client.wait_for_workers(workers)
        client.run(_warm, str(store))
        timed = {}
        for grid, repeats in PLAN[workers].items():
            best = (math.inf, 0.0)
            for _ in range(repeats):
                began = time.perf_counter()
                table = run_sweep(
                    STRATEGY,
                    GRIDS[grid],
                    start=WINDOW[0],
                    end=WINDOW[1],
                    cash=100_000,
                    store=store,
                    client=client,
                    progress=False,
                )
                seconds = time.perf_counter() - began
                failed = table[table["error"] != ""]
                if len(failed):
                    raise RuntimeError(
                        f"sweep combinations failed: {failed['error'].tolist()}"
                    )
                if seconds < best[0]:
                    best = (seconds, float(table["seconds"].sum()))
            timed[grid] = best
    return timed


def run() -> dict[str, float]:
    store = _store()
    timed = {n: _sweep_seconds(n, store) for n in PLAN}
    figures: dict[str, float] = {}
    for n, grids in timed.items():
        for grid, (seconds, own) in grids.items():
            runs = len(GRIDS[grid]["saving"]) * len(GRIDS[grid]["bond_weight"])
            if grid == "16":
                figures[f"sweep_runs_per_s_{n}"] = runs / seconds
                if n > 1:
                    figures[f"sweep_speedup_{n}"] = timed[1]["16"][0] / seconds
            else:
                figures[f"sweep64_runs_per_s_{n}"] = runs / seconds
                figures[f"sweep_overhead_ms_{n}"] = 1000 * (n * seconds - own) / runs
                if n > 1:
                    figures[f"sweep_speedup_{n}"] = timed[1]["64"][0] / seconds
    return figures


if __name__ == "__main__":
    print(json.dumps(run()))
