"""One combination of a sweep, on a worker: one backtest at a time per worker process, within
the combination's time, its figures or its error."""

from __future__ import annotations

import ctypes
import logging
import math
import threading
import time
import traceback
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

from quorvex_mod_fund.tools.sweep_figures import BENCHMARK_FIGURES, SWEEP_FIGURES

#: Seconds a combination past its timeout is given to stop before its worker is restarted.
STOP_GRACE = 2.0

# One backtest at a time per worker process: a run owns the process's environment and store.
_RUN_LOCK = threading.Lock()

# Set once a run past its timeout could not be stopped: it still owns the process, which the
# sweep restarts; until then no other run starts here.
_HELD = threading.Event()

#: Seconds a run waits for the restart of a worker held that way before giving up.
HELD_WAIT = 120.0


class CombinationTimeout(Exception):
    """A combination ran past its time."""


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
