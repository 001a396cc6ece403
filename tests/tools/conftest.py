"""Fixtures of the research tools' tests: the host stand-in's in-memory market (``host_fakes``), and
the host's logging put back after each test (the command line configures it)."""

from __future__ import annotations

import logging
import sys
from pathlib import Path

import pytest

HOST_FAKES = Path(__file__).resolve().parents[2] / "contracts" / "tests_host"
if str(HOST_FAKES) not in sys.path:
    sys.path.insert(0, str(HOST_FAKES))


@pytest.fixture(autouse=True)
def _restore_host_logging():
    loggers = [logging.getLogger(name) for name in ("quorvex", "quorvex.user")]
    saved = [(lg, lg.level, list(lg.handlers)) for lg in loggers]
    yield
    for lg, level, handlers in saved:
        lg.setLevel(level)
        lg.handlers[:] = handlers


def local_cluster(workers: int):
    """A local dask cluster of worker processes that binds no fixed port: the scheduler and its
    HTTP server take free ports and the dashboard is off."""
    from dask.distributed import LocalCluster

    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"},
    )
