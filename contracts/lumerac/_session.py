"""The open store: one read-only DuckDB connection shared by every query of the process."""

from __future__ import annotations

import os
import threading
from typing import Any

import duckdb
import numpy as np

from ._tables import OPTIONAL_TABLES, TABLE_NAMES

ENV_VAR = "LUMERAC_STORE"

_lock = threading.RLock()
_path: str | None = None  # set by init(); None means "use the environment variable"
_conn: duckdb.DuckDBPyConnection | None = None
_conn_path: str | None = None


def open_store(path: str | os.PathLike[str]) -> duckdb.DuckDBPyConnection:
    """Open a store file read-only and check that it holds every table of a store.

    One thread: the client's queries are small, and a single-threaded scan is the quickest.
    """
    p = os.fspath(path)
    if not os.path.exists(p):
        raise FileNotFoundError(f"lumerac store not found: {p}")
    if not os.path.isfile(p):
        raise ValueError(f"lumerac store {p} is not a file")
    try:
        conn = duckdb.connect(p, read_only=True)
    except duckdb.Error as exc:
        raise ValueError(f"{p} is not a lumerac store: {exc}") from exc
    conn.execute("SET enable_progress_bar = false")
    conn.execute("SET threads = 1")
    present = {
        row[0]
        for row in conn.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = 'main'"
        ).fetchall()
    }
    missing = [t for t in TABLE_NAMES if t not in present and t not in OPTIONAL_TABLES]
    if missing:
        conn.close()
        raise ValueError(f"{p} is not a lumerac store: table {missing[0]!r} is missing")
    return conn


def init(path: str | os.PathLike[str]) -> None:
    """Use the store at `path` for every later query (opened read-only at once)."""
    p = os.fspath(path)
    conn = open_store(p)
    global _path, _conn, _conn_path
    with _lock:
        _close()
        _path, _conn, _conn_path = p, conn, p


def reset() -> None:
    """Close the store and forget the path given to init()."""
    global _path
    with _lock:
        _close()
        _path = None


def forget(path: str | os.PathLike[str]) -> None:
    """Close the connection if it reads `path` (a file just rewritten); it reopens on next use."""
    with _lock:
        if _conn_path is not None and _same_file(_conn_path, os.fspath(path)):
            _close()


def current_path() -> str:
    """The path of the store that queries read: init()'s, else the environment variable's."""
    with _lock:
        if _path is not None:
            return _path
    env = os.environ.get(ENV_VAR)
    if not env:
        raise RuntimeError(
            "no lumerac store is set: call lumerac.init(PATH) or set the environment variable "
            f"{ENV_VAR}=PATH (a synthetic store is made by "
            "'python -m lumerac demo-store --store PATH')"
        )
    return env


def query(sql: str, params: list[Any] | None = None) -> dict[str, np.ndarray]:
    """Run one parameterised query and return its columns as numpy arrays."""
    with _lock:
        conn = _connection()
        return conn.execute(sql, params or []).fetchnumpy()


def has_table(name: str) -> bool:
    """Whether the open store holds the table `name` (stores written before a table existed lack it)."""
    with _lock:
        rows = _connection().execute(
            "SELECT count(*) FROM information_schema.tables "
            "WHERE table_schema = 'main' AND table_name = ?",
            [name],
        )
        return bool(rows.fetchone()[0])


def query_rows(sql: str, params: list[Any] | None = None) -> tuple[list[str], list[tuple]]:
    """Run one parameterised query and return (column names, rows as Python values)."""
    with _lock:
        cur = _connection().execute(sql, params or [])
        names = [d[0] for d in cur.description]
        return names, cur.fetchall()


def _connection() -> duckdb.DuckDBPyConnection:
    global _conn, _conn_path
    if _conn is None:
        p = current_path()
        try:
            _conn = open_store(p)
        except FileNotFoundError:
            if _path is None:
                raise FileNotFoundError(
                    f"lumerac store not found: {p} (named by the environment variable {ENV_VAR})"
                ) from None
            raise
        _conn_path = p
    return _conn


def _close() -> None:
    global _conn, _conn_path
    if _conn is not None:
        _conn.close()
    _conn, _conn_path = None, None


def _same_file(a: str, b: str) -> bool:
    return os.path.realpath(a) == os.path.realpath(b)
