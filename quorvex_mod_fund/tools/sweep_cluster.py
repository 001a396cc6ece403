"""Running a sweep's combinations on dask.distributed: the cluster (a local one of worker
processes, or an existing scheduler), the jobs as they finish, Ctrl-C and lost workers."""

from __future__ import annotations

import ast
import contextlib
import logging
import os
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

import pandas as pd

from quorvex_mod_fund.tools.sweep_worker import run_combination

#: Schemes of a scheduler address: plain TCP on a network you trust, or TLS (dask's TLS settings).
SCHEDULER_SCHEMES = ("tcp", "tls")

#: Where ``--dashboard`` without an address serves dask's dashboard.
DEFAULT_DASHBOARD = "127.0.0.1:8787"


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C during a sweep; ``table`` holds the combinations that had finished (written out)."""

    def __init__(self, table: pd.DataFrame, total: int) -> None:
        super().__init__(f"{len(table)} of {total} combinations finished")
        self.table = table
        self.total = total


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


def check_dashboard_address(address: str) -> str:
    """``HOST:PORT`` (or ``:PORT``) with a port from 0 (any free one) to 65535."""
    host, sep, port = str(address).strip().rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if (
        not sep
        or not port.isdigit()
        or int(port) > 65535
        or any(c.isspace() or c in "/@?#[]" for c in host)
    ):
        raise ValueError(
            "--dashboard: a dashboard address is HOST:PORT (a port from 0 to 65535), "
            f"got {address!r}"
        )
    return str(address).strip()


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
