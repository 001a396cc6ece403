"""Shared fixtures: a tiny hand-made store, a small synthetic store, a clean client state."""

from __future__ import annotations

from pathlib import Path

import lumerac
import pytest
from lumerac.demo import build_demo_store
from lumerac.store import create_store

from .frames import DEMO_ARGS, tiny_frames


@pytest.fixture(autouse=True)
def clean_client(monkeypatch: pytest.MonkeyPatch):
    """Every test starts and ends with no store open and no store named by the environment."""
    monkeypatch.delenv(lumerac.ENV_VAR, raising=False)
    lumerac.reset()
    yield
    lumerac.reset()


@pytest.fixture(scope="session")
def tiny_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The tiny store, written once per test run; tests only read it."""
    path = tmp_path_factory.mktemp("tiny") / "tiny.duckdb"
    create_store(path, **tiny_frames())
    return path


@pytest.fixture
def tiny_store(tiny_path: Path) -> Path:
    """The tiny store, opened."""
    lumerac.init(tiny_path)
    return tiny_path


@pytest.fixture(scope="session")
def demo_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A small synthetic universe, built once per test run (open it with lumerac.init)."""
    path = tmp_path_factory.mktemp("demo") / "demo.duckdb"
    build_demo_store(path, **DEMO_ARGS)
    return path
