"""The open store: one read-only DuckDB connection shared by every query of the process."""

from __future__ import annotations

import hashlib
import os
import tempfile
import threading
from typing import Any, cast

import duckdb
import numpy as np

from ._checks import CHECKED_ON_OPEN, stored_value_problem
from ._layouts import (
    INT_LIMIT,
    OPTIONAL_COLUMNS,
    OPTIONAL_TABLES,
    TABLE_NAMES,
    TABLES,
    column_types,
)

ENV_VAR = "LUMERAC_STORE"

_lock = threading.RLock()
_path: str | None = None  # set by init(); None means "use the environment variable"
_conn: duckdb.DuckDBPyConnection | None = None
_conn_path: str | None = None
_conn_stat: tuple[int, ...] | None = (
    None  # the file as it was when opened (see keep_open)
)


# A store is only data: its SQL reads no file but the store, loads no extension and cannot
# change these settings afterwards. They are given when the file is opened (so that loading
# the file's catalog cannot fetch an extension either) and set again after connecting: DuckDB
# shares one database per file in a process, and one opened elsewhere gets them that way.
_CONNECT_CONFIG: dict[str, str | bool | int | float | list[str]] = {
    "enable_external_access": False,
    "autoload_known_extensions": False,
    "autoinstall_known_extensions": False,
}
#: Threads a query may use: reading the columns of many funds is parallel work, and a few cores
#: make a panel or a block read a few times faster; more rarely pays and crowds the processes of
#: a parameter sweep, each of which has a store open.
QUERY_THREADS = max(1, min(4, os.cpu_count() or 1))
_SAFE_SETTINGS = (
    "SET enable_external_access = false",
    "SET autoload_known_extensions = false",
    "SET autoinstall_known_extensions = false",
    "SET enable_progress_bar = false",
    f"SET threads = {QUERY_THREADS}",
    "SET lock_configuration = true",
)


def open_store(path: str | os.PathLike[str]) -> duckdb.DuckDBPyConnection:
    """Open a store file read-only and check that it is a store: base tables with their columns,
    and numbers a run can use (the rules of the import, for a store edited or written elsewhere).

    The checks run once per file, not on every open (the scan of the numbers reads every value of
    the store, a quarter of a second at 20,000 funds): a store found sound gets a verdict, kept in
    this process and in ``STORE.checked`` beside it, keyed by the file's identity (see
    ``_vouched``). An open of the very same file then only applies the safe settings.

    One thread: the client's queries are small, and a single-threaded scan is the quickest.
    A file that is not a store, or a damaged one, is a ValueError naming the file and the cause.
    """
    p = os.fspath(path)
    if not os.path.exists(p):
        raise FileNotFoundError(f"lumerac store not found: {p}")
    if not os.path.isfile(p):
        raise ValueError(f"lumerac store {p} is not a file")
    identity = _identity(p)  # taken before connecting: see _vouched
    try:
        conn = _connect(p)
    except duckdb.Error as exc:
        raise ValueError(f"{p} is not a lumerac store: {first_line(exc)}") from None
    try:
        _make_safe(conn)
        if _vouched(p, identity):
            return conn
        problem = _layout_problem(conn, os.path.getsize(p))
        bad_value = None if problem else stored_value_problem(conn)
    except duckdb.Error as exc:
        conn.close()
        raise ValueError(
            f"{p} is not a lumerac store (damaged?): {first_line(exc)}"
        ) from None
    if problem:
        conn.close()
        raise ValueError(f"{p} is not a lumerac store: {problem}")
    if bad_value:
        conn.close()
        raise ValueError(
            f"lumerac store {p} holds a value a run cannot use: {bad_value} "
            "(an import refuses it; correct the data and import it again)"
        )
    _vouch(p, identity)
    return conn


#: The file beside a store that records the verdict of its checks: ``STORE.checked``.
VERDICT_SUFFIX = ".checked"
# The rules the checks apply (layouts, bounds of the numbers): a verdict under other rules is none.
_RULES = hashlib.sha256(
    repr(
        (
            TABLE_NAMES,
            TABLES,
            OPTIONAL_TABLES,
            OPTIONAL_COLUMNS,
            CHECKED_ON_OPEN,
            INT_LIMIT,
        )
    ).encode()
).hexdigest()[:16]
# Identities of the files this process found sound.
_sound: set[tuple[int, ...]] = set()


def _vouched(p: str, before: tuple[int, ...] | None) -> bool:
    """Whether the file at ``p`` was found sound already, as it is now.

    The verdict is keyed by the file's identity: device, inode, size, modification and change
    times, and the same of DuckDB's write-ahead log beside it (``STORE.wal``), whose changes a
    read-only open applies too. Any change to the file (a rewrite, an edit in place, a copy, even
    a touch: the change time cannot be set back) gives another identity, and the next open checks
    again. ``before`` is the identity taken before the connection was made; only when the file
    still has it afterwards is it the file that the connection reads.
    """
    return (
        before is not None
        and (before in _sound or _read_verdict(p) == _verdict_line(before))
        and _identity(p) == before
    )


def _vouch(p: str, before: tuple[int, ...] | None) -> None:
    """Record that the file, checked through a connection made when it had identity ``before``,
    is sound: in this process, and beside the store when the directory lets us (otherwise the
    next process checks again). A store found bad gets no verdict: it is refused on every open.
    """
    if before is not None and _identity(p) == before:
        _sound.add(before)
        _write_verdict(p, before)


def _identity(p: str) -> tuple[int, ...] | None:
    """The store's identity with its write-ahead log's (zeros when there is none); None if unknown."""
    try:
        st = os.stat(p)
    except OSError:
        return None
    try:
        wal = os.stat(p + ".wal")
        log: tuple[int, ...] = (
            wal.st_ino,
            wal.st_size,
            wal.st_mtime_ns,
            wal.st_ctime_ns,
        )
    except FileNotFoundError:
        log = (0, 0, 0, 0)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, *log)


def _verdict_line(identity: tuple[int, ...]) -> str:
    return f"lumerac sound {_RULES} {' '.join(map(str, identity))}\n"


def _read_verdict(p: str) -> str | None:
    """The verdict beside the store, if this user wrote it: one owned by another user, or that
    others may write to, counts for nothing (whoever could plant one could vouch for a store
    they made, and skip its checks)."""
    try:
        with open(p + VERDICT_SUFFIX, encoding="ascii") as f:
            st = os.fstat(f.fileno())
            own = getattr(os, "getuid", None)
            if (own is not None and st.st_uid != own()) or st.st_mode & 0o022:
                return None
            return f.read(512)
    except (OSError, UnicodeDecodeError):
        return None


def _write_verdict(p: str, identity: tuple[int, ...]) -> None:
    """Write the verdict beside the store, whole or not at all; a directory we may not write to
    (or any other failure) only means the next process scans again."""
    target = p + VERDICT_SUFFIX
    try:
        fd, tmp = tempfile.mkstemp(
            prefix=os.path.basename(target) + ".", dir=os.path.dirname(target) or "."
        )
    except OSError:
        return
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(_verdict_line(identity))
        os.replace(tmp, target)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass


def drop_verdict(path: str | os.PathLike[str]) -> None:
    """Remove the verdict beside a store just replaced (it names the old file, so it is stale)."""
    try:
        os.unlink(os.fspath(path) + VERDICT_SUFFIX)
    except OSError:
        pass


def one_row(result: duckdb.DuckDBPyConnection) -> tuple[Any, ...]:
    """The row of a query that returns exactly one (a count, a setting)."""
    row = result.fetchone()
    if row is None:
        raise duckdb.InvalidInputException("the query returned no row")
    return row


def _connect(p: str) -> duckdb.DuckDBPyConnection:
    """A read-only connection that loads the file with external access and extensions off."""
    try:
        return duckdb.connect(p, read_only=True, config=_CONNECT_CONFIG)
    except duckdb.ConnectionException:
        # The process has the file open already with another configuration: its catalog is
        # loaded, so joining that database loads nothing; the settings are checked next.
        return duckdb.connect(p, read_only=True)


def _make_safe(conn: duckdb.DuckDBPyConnection) -> None:
    """Apply the settings; a database this process already opened and locked must have them."""
    if not one_row(conn.execute("SELECT current_setting('lock_configuration')"))[0]:
        for setting in _SAFE_SETTINGS:
            conn.execute(setting)
        return
    unsafe = one_row(
        conn.execute(
            "SELECT current_setting('enable_external_access') OR "
            "current_setting('autoload_known_extensions') OR "
            "current_setting('autoinstall_known_extensions')"
        )
    )[0]
    if unsafe:
        raise duckdb.InvalidInputException(
            "the file is already open in this process with external access or extensions allowed"
        )


def _layout_problem(conn: duckdb.DuckDBPyConnection, size: int) -> str | None:
    """What keeps the open file from being a store, or None: tables, columns, no code, whole file."""
    objects = dict(
        conn.execute(
            "SELECT table_name, table_type FROM information_schema.tables "
            "WHERE table_catalog = current_database() AND table_schema = 'main'"
        ).fetchall()
    )
    columns: dict[str, list[tuple[str, str]]] = {}
    for table, column, kind in conn.execute(
        "SELECT table_name, column_name, data_type FROM information_schema.columns "
        "WHERE table_catalog = current_database() AND table_schema = 'main' "
        "ORDER BY table_name, ordinal_position"
    ).fetchall():
        columns.setdefault(table, []).append((column, kind))
    missing = [t for t in TABLE_NAMES if t not in objects and t not in OPTIONAL_TABLES]
    if missing:
        return f"table {missing[0]!r} is missing"
    for table in TABLE_NAMES:
        if table not in objects:
            continue
        if objects[table] != "BASE TABLE":
            return f"table {table!r} is a {objects[table].lower()}, not a table of data"
        problem = _column_problem(
            column_types(table), columns.get(table, []), OPTIONAL_COLUMNS.get(table, ())
        )
        if problem:
            return f"table {table!r} {problem}"
    functions = conn.execute(
        "SELECT function_name FROM duckdb_functions() "
        "WHERE NOT internal AND database_name = current_database() ORDER BY 1"
    ).fetchall()
    if functions:
        return f"it defines the function {functions[0][0]!r} (a store holds data only)"
    block_size, blocks = one_row(
        conn.execute("SELECT block_size, total_blocks FROM pragma_database_size()")
    )
    if size < block_size * blocks:
        return f"the file is cut short ({size} bytes, its blocks need {block_size * blocks})"
    return None


def _column_problem(
    want: list[tuple[str, str]],
    got: list[tuple[str, str]],
    optional: tuple[str, ...] = (),
) -> str | None:
    """The first difference between the columns a table has and those of its layout.

    Columns named in ``optional`` close the layout; a store written before they existed lacks them.
    """
    for i, expected in enumerate(want):
        if i >= len(got):
            if all(name in optional for name, _ in want[i:]):
                return None
            return f"lacks the column {expected[0]!r} ({expected[1]})"
        if got[i] != expected:
            return f"has the column {got[i][0]!r} ({got[i][1]}) where {expected[0]!r} ({expected[1]}) belongs"
    if len(got) > len(want):
        return f"has a column the layout lacks: {got[len(want)][0]!r}"
    return None


def first_line(exc: BaseException) -> str:
    """The first line of a database error: its kind and cause, without the context lines."""
    lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
    return lines[0] if lines else type(exc).__name__


def init(path: str | os.PathLike[str]) -> None:
    """Use the store at `path` for every later query (opened read-only at once)."""
    p = os.fspath(path)
    conn = open_store(p)
    global _path, _conn, _conn_path, _conn_stat
    with _lock:
        _close()
        _path, _conn, _conn_path, _conn_stat = p, conn, p, _file_stat(p)


def keep_open(path: str | os.PathLike[str]) -> None:
    """init(path), unless that very file is open already and unchanged since it was opened.

    Runs one after another in a process (a sweep's worker) keep one connection, and with it the
    batches read through it; a file rewritten in between (other size, time or inode) is opened anew.
    """
    p = os.fspath(path)
    with _lock:
        if _conn is not None and _conn_path is not None and _same_file(_conn_path, p):
            if (
                _path is not None
                and _conn_stat is not None
                and _conn_stat == _file_stat(p)
            ):
                return
            _close()  # DuckDB would hand back the database it holds for this path
        init(p)


def _file_stat(path: str) -> tuple[int, ...] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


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
    """Run one parameterised query and return its columns as numpy arrays.

    (DuckDB returns an enum column as a pandas Categorical; a store's tables have none.)
    """
    with _lock:
        conn = _connection()
        try:
            return cast(
                dict[str, np.ndarray], conn.execute(sql, params or []).fetchnumpy()
            )
        except duckdb.Error as exc:
            raise _unreadable(exc) from None


def has_table(name: str) -> bool:
    """Whether the open store holds the table `name` (stores written before a table existed lack it)."""
    with _lock:
        rows = _connection().execute(
            "SELECT count(*) FROM information_schema.tables "
            "WHERE table_schema = 'main' AND table_name = ?",
            [name],
        )
        return bool(one_row(rows)[0])


def query_rows(
    sql: str, params: list[Any] | None = None
) -> tuple[list[str], list[tuple[Any, ...]]]:
    """Run one parameterised query and return (column names, rows as Python values)."""
    with _lock:
        conn = _connection()
        try:
            cur = conn.execute(sql, params or [])
            names = [d[0] for d in cur.description]
            return names, cur.fetchall()
        except duckdb.Error as exc:
            raise _unreadable(exc) from None


def _unreadable(exc: duckdb.Error) -> ValueError:
    """A store whose data cannot be read (a damaged block found by a query) is one clear error."""
    return ValueError(
        f"lumerac store {_conn_path} cannot be read (damaged?): {first_line(exc)}"
    )


def _connection() -> duckdb.DuckDBPyConnection:
    global _conn, _conn_path, _conn_stat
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
        _conn_path, _conn_stat = p, _file_stat(p)
    return _conn


def _close() -> None:
    global _conn, _conn_path, _conn_stat
    if _conn is not None:
        _conn.close()
    _conn, _conn_path, _conn_stat = None, None, None


def _same_file(a: str, b: str) -> bool:
    return os.path.realpath(a) == os.path.realpath(b)
