"""Row 1, bar assembly: the bar path from the data client's columns and from a frame, against a
plain copy of the same bytes and against numpy on the same inputs."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import benchlib
import numpy as np
import numpy_bars
from benchlib import Memory, fmt_time, line
from fund_frame import (
    LazyFunds,
    columns_store_class,
    frame_store_class,
    fund_frame,
)

FUND_ID = "900001"


class _PlanCalls:
    """Stands in for one compiled plan of the engine and keeps each call's arguments."""

    def __init__(self, plan: Any, calls: list[tuple[Any, tuple, dict]]):
        self._plan = plan
        self._calls = calls

    def fill(self, *args: Any, **kwargs: Any) -> Any:
        self._calls.append((self._plan, args, kwargs))
        return self._plan.fill(*args, **kwargs)


class _CoreCalls:
    """Stands in for the compiled module inside the bar assembly and keeps each engine call's arguments."""

    def __init__(self, core: Any):
        self._core = core
        self.calls: list[tuple[Any, tuple, dict]] = []

    def __getattr__(self, name: str) -> Any:
        return getattr(self._core, name)

    def BarPlan(self, *args: Any, **kwargs: Any) -> Any:  # noqa: N802  (the module's name)
        return _PlanCalls(self._core.BarPlan(*args, **kwargs), self.calls)


def bare_engine_call(
    assemble: Callable[[], Any], store: Any
) -> tuple[Callable[[], Any], np.ndarray]:
    """The engine call that ``assemble`` makes (with the store's plans made afresh), with the
    arguments it prepared, to be made again alone; and the bytes that call writes."""
    from quorvex_mod_fund.data import bar_assembly

    core = bar_assembly._core
    spy = _CoreCalls(core)
    bar_assembly._core = spy
    store._recipes.clear()
    try:
        assemble()
    finally:
        bar_assembly._core = core
        store._recipes.clear()
    if len(spy.calls) != 1:
        raise AssertionError(
            f"the assembly called the engine {len(spy.calls)} times, expected once"
        )
    plan, args, kwargs = spy.calls[0]
    out = args[0] if args else kwargs["out"]
    return (lambda: plan.fill(*args, **kwargs)), out


def row_bars() -> dict:
    memory = Memory()
    frame = fund_frame()
    env = benchlib.host_env(None, "2007-01-04", "2024-12-31", frame.index)
    env.data_proxy = LazyFunds()
    frame_store = frame_store_class()(frame)
    columns_store = columns_store_class()(frame)
    uncached_get_bars = type(frame_store).get_bars.__wrapped__

    plugin = uncached_get_bars(columns_store, FUND_ID)
    bare_call, bare_out = bare_engine_call(
        lambda: uncached_get_bars(columns_store, FUND_ID), columns_store
    )
    coded = numpy_bars.coded_columns(frame)
    reference = numpy_bars.assemble_coded(coded)
    for name, bars in (
        ("client columns", plugin),
        ("frame", uncached_get_bars(frame_store, FUND_ID)),
        ("numpy from the frame", numpy_bars.assemble_frame(frame)),
    ):
        bad = benchlib.same_records(bars, reference)
        if bad:
            raise AssertionError(
                f"the {name} bars and numpy's disagree on {', '.join(bad)}"
            )
    bare_out[:] = 0
    bare_call()
    if bare_out.tobytes() != plugin.tobytes():
        raise AssertionError(
            "the bare engine call writes other bytes than the plug-in path"
        )
    source = np.full(plugin.nbytes, 7, dtype=np.uint8)
    target = np.empty_like(source)

    times = benchlib.interleaved(
        {
            "plugin": lambda: uncached_get_bars(columns_store, FUND_ID),
            "frame": lambda: uncached_get_bars(frame_store, FUND_ID),
            "bare": bare_call,
            "numpy_coded": lambda: numpy_bars.assemble_coded(coded),
            "copyto": lambda: np.copyto(target, source),
            "copy": source.copy,
        },
        repeat=30,
    )
    t = {name: v["min"] for name, v in times.items()}
    copy = min(t["copyto"], t["copy"])
    engine_share = t["bare"] / t["plugin"]
    memory.traced(
        lambda: (
            uncached_get_bars(columns_store, FUND_ID),
            numpy_bars.assemble_coded(coded),
        )
    )
    n, nbytes = len(frame), plugin.nbytes
    vs_copy = t["plugin"] / copy
    numpy_ratio = t["numpy_coded"] / t["plugin"]
    return {
        "lines": [
            line(
                f"bar path (get_bars from the client's columns) vs raw copy of the same {nbytes:,} bytes",
                f"{vs_copy:.1f}x the copy",
                f"{fmt_time(t['plugin'])} vs {fmt_time(copy)}",
                "<= 5x",
                vs_copy <= 5,
            ),
            line(
                "  bar path from a frame (categorical statuses) vs the same copy",
                f"{t['frame'] / copy:.1f}x the copy",
                f"{fmt_time(t['frame'])}",
            ),
            line(
                "  bare engine call vs the same copy",
                f"{t['bare'] / copy:.1f}x the copy",
                f"{fmt_time(t['bare'])}; {n / t['bare'] / 1e6:.1f} M rows/s",
            ),
            line(
                "numpy on the same coded inputs vs the bar path (for information)",
                f"{numpy_ratio:.2f}x the bar path's time",
                f"{fmt_time(t['numpy_coded'])} vs {fmt_time(t['plugin'])}",
            ),
        ],
        "notes": [
            f"bar assembly, {n:,} rows x {plugin.dtype.itemsize} bytes, outputs equal to numpy "
            f"field by field; times are the minimum of 30 interleaved repeats; the engine call is "
            f"{engine_share:.0%} of the bar path, the rest the host's instrument look-up, the "
            f"recipe and plan look-ups and the column hand-over"
        ],
        "figures": {
            "bars_plugin_vs_copy": vs_copy,
            "bars_frame_path_vs_copy": t["frame"] / copy,
            "bars_numpy_equal_inputs": numpy_ratio,
        },
        **memory.report(),
    }
