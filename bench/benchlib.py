"""What every benchmark row shares: the cached demo stores, timers, memory probes, a host set-up."""

from __future__ import annotations

import gc
import json
import logging
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

BENCH = Path(__file__).resolve().parent
CACHE = BENCH / ".cache"
#: The flat fee of the comparisons with bt: a share of the value subscribed, redemptions free.
FLAT_FEE = 0.0015
#: The plug-in's settings for a comparison with bt: everything fund-specific switched off.
FEATURES_OFF: dict[str, Any] = {
    "subscription_limit": False,
    "status_limit": False,
    "fee_model": "flat",
    "fee_ratio": FLAT_FEE,
    "fund_nav_type": "adjusted",
}


@dataclass(frozen=True)
class DemoStore:
    """A synthetic store made by the data client's demo command."""

    funds: int
    start: str
    end: str
    seed: int = 7

    @property
    def path(self) -> Path:
        return CACHE / f"demo-{self.funds}-{self.start}-{self.end}-s{self.seed}.duckdb"

    def command(self) -> list[str]:
        return [
            sys.executable,
            "-m",
            "lumerac",
            "demo-store",
            "--store",
            str(self.path),
            "--funds",
            str(self.funds),
            "--start",
            self.start,
            "--end",
            self.end,
            "--seed",
            str(self.seed),
        ]


STORES = {
    "funds300": DemoStore(300, "2015-01-01", "2024-12-31"),
    "funds500": DemoStore(500, "2015-01-01", "2024-12-31"),
    "funds2000": DemoStore(2000, "2018-01-01", "2024-12-31"),
    "funds5000": DemoStore(5000, "2022-01-01", "2024-12-31"),
    "funds10000": DemoStore(10000, "2023-01-01", "2024-12-31"),
    "funds20000": DemoStore(20000, "2024-01-01", "2024-12-31"),
}


def ensure_stores(names: Iterable[str]) -> list[str]:
    """Build the named stores that are missing, side by side; the names of those built."""
    missing = [name for name in names if not STORES[name].path.is_file()]
    if not missing:
        return []
    CACHE.mkdir(parents=True, exist_ok=True)

    def build(name: str) -> None:
        demo = STORES[name]
        partial = demo.path.with_name(demo.path.name + ".part")
        partial.unlink(missing_ok=True)
        command = demo.command()
        command[command.index("--store") + 1] = str(partial)
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"building store {name} failed: {done.stderr.strip()}")
        partial.replace(demo.path)

    with ThreadPoolExecutor(len(missing)) as pool:
        list(pool.map(build, missing))
    return missing


def store_path(name: str) -> Path:
    path = STORES[name].path
    if not path.is_file():
        ensure_stores([name])
    return path


# timing
def calibrate(fn: Callable[[], Any], target: float = 0.02) -> int:
    """Calls per timing so that one timing lasts about ``target`` seconds."""
    number = 1
    while True:
        began = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - began >= target or number >= 1 << 20:
            return number
        number *= 2


def interleaved(
    fns: dict[str, Callable[[], Any]], repeat: int = 25, target: float = 0.02
) -> dict[str, dict[str, float]]:
    """Seconds per call of each function, timed in turn within every repeat (min and median).

    Taking turns means that a slow spell of the machine falls on every candidate alike, so the
    ratios between them hold even when the absolute times drift.
    """
    numbers = {name: calibrate(fn, target) for name, fn in fns.items()}
    samples: dict[str, list[float]] = {name: [] for name in fns}
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            for name, fn in fns.items():
                number = numbers[name]
                began = time.perf_counter()
                for _ in range(number):
                    fn()
                samples[name].append((time.perf_counter() - began) / number)
    finally:
        if gc_was_on:
            gc.enable()
    return {
        name: {"min": min(values), "median": statistics.median(values)}
        for name, values in samples.items()
    }


def fmt_time(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def fmt_rate(per_second: float, unit: str) -> str:
    if per_second >= 100:
        return f"{per_second:,.0f} {unit}/s"
    return f"{per_second:,.1f} {unit}/s"


# memory
def rss_mb() -> float:
    """Resident memory of this process now."""
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def max_rss_mb() -> float:
    """Highest resident memory of this process so far."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


@dataclass
class Memory:
    """Peak memory of a row: Python-side allocations (tracemalloc) and growth of the peak RSS."""

    rss_start: float = field(default_factory=rss_mb)
    py_peak: float | None = None  # None: the row traces no allocations

    def traced(self, fn: Callable[[], Any]) -> Any:
        """Run ``fn`` once with allocations traced; keep the highest peak seen."""
        gc.collect()
        tracemalloc.start()
        try:
            result = fn()
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        self.py_peak = max(self.py_peak or 0.0, peak / 2**20)
        return result

    def report(self) -> dict[str, float | None]:
        return {
            "py_peak_mb": self.py_peak,
            "rss_delta_mb": max(0.0, max_rss_mb() - self.rss_start),
        }


# the host
def quiet_logs() -> None:
    """Warnings of rejected or capped orders are part of the work, not of the output."""
    for name in ("quorvex", "quorvex.user_system", "quorvex.system", "quorvex.user"):
        logger = logging.getLogger(name)
        logger.handlers[:] = [logging.NullHandler()]
        logger.propagate = False


def host_env(
    store: Path | None, start: str, end: str, calendar: pd.DatetimeIndex | None = None
):
    """The host's environment set up as its runner does: config, data client, calendar, data source.

    No mod is started: the caller registers what it measures.
    """
    from quorvex.data.base_data_source import BaseDataSource
    from quorvex.data.data_proxy import DataProxy
    from quorvex.environment import Environment

    config: dict[str, Any] = {"base": {"start_date": start, "end_date": end}}
    if store is not None:
        config["extra"] = {"store": str(store)}
    run = engine()
    cfg = run.build_config(config)
    run._init_data_client(cfg)
    if calendar is None:
        calendar = run._load_trading_calendar()
    cfg.base.trading_calendar = (
        pd.DatetimeIndex(calendar).normalize().unique().sort_values()
    )
    env = Environment(cfg)
    env.set_data_source(BaseDataSource(cfg.base))
    env.data_proxy = DataProxy(env.data_source)
    return env


def business_calendar(start: str, end: str) -> pd.DatetimeIndex:
    return pd.bdate_range(start, end)


def same_records(actual: np.ndarray, expected: np.ndarray) -> list[str]:
    """Fields whose values differ (NaN equals NaN); a differing type is reported as well."""
    if actual.dtype != expected.dtype:
        return [f"dtype {actual.dtype} != {expected.dtype}"]
    bad = []
    for name in expected.dtype.names:
        a, e = actual[name], expected[name]
        if a.dtype.kind == "f":
            equal = np.array_equal(a, e, equal_nan=True)
        else:
            equal = np.array_equal(a, e)
        if not equal:
            bad.append(name)
    return bad


def line(
    measure: str,
    figure: str,
    time_text: str = "",
    goal: str = "",
    met: bool | None = None,
) -> dict[str, Any]:
    """One line of a row's table: what is measured, the figure, the times, the goal and whether
    it is met (None: no goal)."""
    return {
        "measure": measure,
        "figure": figure,
        "time": time_text,
        "goal": goal,
        "met": met,
    }


def clear_memos() -> None:
    """The day-bar store's bar and status memos emptied: the next pass reads the store."""
    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    LumeraFundDayBarStore.get_bars.cache_clear()
    LumeraFundDayBarStore._status_columns.cache_clear()
    LumeraFundDayBarStore._get_transaction_status.cache_clear()


# the host's run and research tools, imported in this one place
#: The modules a command-line run imports before its work (timed for the cold run).
RUN_IMPORTS = ("quorvex.run.cli", "quorvex_mod_fund.mod")


def engine() -> Any:
    """What the rows run with: the plug-in tools' full run (``run_file``, ``run_strategy``,
    ``load_strategy_file``: figures, trades and report as a user's ``run`` gets them) and the
    host's run set-up (``build_config``, ``_init_data_client``, ``_load_trading_calendar``)."""
    import types

    from quorvex.run import engine as host

    from quorvex_mod_fund.tools import backtest

    return types.SimpleNamespace(
        run_file=backtest.run_file,
        run_strategy=backtest.run_strategy,
        load_strategy_file=backtest.load_strategy_file,
        build_config=host.build_config,
        _init_data_client=host._init_data_client,
        _load_trading_calendar=host._load_trading_calendar,
    )


def sweep_tools() -> Any:
    """The research tools' sweep module (``run_sweep``, ``run_combination``, ``sweep_config``)."""
    from quorvex_mod_fund.tools import sweep as module

    return module


# fresh processes: each side of a comparison run as a user runs it
FRESH_MARK = "FRESH-SIDE "
FRESH_TIMEOUT = 900


@dataclass
class FreshSide:
    """One side's rounds: the seconds its own timer took (the work, the store read included), the
    process's wall time (interpreter start and imports included), its memory peak and what its
    last round printed."""

    seconds: list[float] = field(default_factory=list)
    walls: list[float] = field(default_factory=list)
    last: dict[str, Any] = field(default_factory=dict)
    peak_mb: float = 0.0  # the highest peak resident memory of its processes

    @property
    def best(self) -> float:
        return min(self.seconds)

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)

    @property
    def best_wall(self) -> float:
        return min(self.walls)

    @property
    def median_wall(self) -> float:
        return statistics.median(self.walls)


def fresh_command(side: str, *args: str) -> list[str]:
    """The command that runs ``side`` of bench/fresh_side.py in a new interpreter."""
    return [sys.executable, str(BENCH / "fresh_side.py"), side, *args]


def run_fresh(name: str, command: list[str]) -> tuple[float, float, dict[str, Any]]:
    """One fresh process: its wall time, its peak resident memory (MiB) and the result it
    printed; a failed side raises."""
    began = time.perf_counter()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(
            command, stdout=out, stderr=err, text=True, cwd=BENCH.parent
        )
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        wall = time.perf_counter() - began
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if child.returncode != 0:
        tail = " | ".join((stderr or stdout).strip().splitlines()[-8:])
        raise RuntimeError(f"side {name} exited with {child.returncode}: {tail}")
    peak = usage.ru_maxrss / 1024
    for text in reversed(stdout.splitlines()):
        if text.startswith(FRESH_MARK):
            result: dict[str, Any] = json.loads(text[len(FRESH_MARK) :])
            return wall, peak, result
    return wall, peak, {}


def fresh_rounds(commands: dict[str, list[str]], rounds: int) -> dict[str, FreshSide]:
    """Every command run ``rounds`` times in turn (A B A B ...), each in a fresh process.

    Taking turns puts a slow spell of the shared machine on both sides alike."""
    sides = {name: FreshSide() for name in commands}
    for _ in range(rounds):
        for name, command in commands.items():
            wall, peak, result = run_fresh(name, command)
            side = sides[name]
            side.walls.append(wall)
            side.peak_mb = max(side.peak_mb, peak)
            if "seconds" in result:
                side.seconds.append(float(result["seconds"]))
            side.last = result
    return sides


def print_fresh(result: dict[str, Any]) -> None:
    """A side's result, the last line of its output, for ``run_fresh``."""
    print(FRESH_MARK + json.dumps(result), flush=True)


def same_trades(a: list[list[Any]], b: list[list[Any]], what: str) -> int:
    """Raise unless both trade lists hold the same (day, fund, side, units to 0.01, price) in any
    order within a day; the number of trades."""

    def key(trades: list[list[Any]]) -> list[tuple[str, str, str, float, float]]:
        return sorted(
            (str(d)[:10], str(f), str(s), round(float(u), 2), round(float(p), 6))
            for d, f, s, u, p in trades
        )

    ka, kb = key(a), key(b)
    if len(ka) != len(kb):
        raise AssertionError(f"{what}: {len(ka)} trades against {len(kb)}")
    for x, y in zip(ka, kb, strict=True):
        if x != y:
            raise AssertionError(f"{what}: first different trade {x} against {y}")
    return len(ka)


def same_value(a: float, b: float, what: str) -> None:
    """Raise unless both end values agree to the cent."""
    if round(a, 2) != round(b, 2):
        raise AssertionError(f"{what}: end values differ, {a:,.2f} against {b:,.2f}")
