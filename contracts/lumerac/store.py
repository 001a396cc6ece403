"""Writing stores: `create_store` from data frames, and `StoreWriter` for bulk writers.

A store is one DuckDB file with the tables instruments, nav, transaction_status, dividend,
split, trading_dates, fee_schedule and meta. It is always built in a fresh folder of its own beside PATH
(".NAME.XXXX.building") and moved over PATH only when complete, so a failed write leaves an
existing store as it was and readers that have it open keep reading it. One writer at a time
holds PATH + ".lock" (an exclusive lock the system drops when the process ends): a second
writer of the same store fails at once with `StoreBusy` instead of mixing its rows in.
"""

from __future__ import annotations

import fcntl
import glob
import os
import shutil
import tempfile
import warnings
from collections.abc import Iterable, Mapping
from types import TracebackType

import duckdb
import numpy as np
import pandas as pd

from . import _session
from ._checks import normalise_tables
from ._layouts import (
    OPTIONAL_COLUMNS,
    SCHEMA_VERSION,
    TABLE_NAMES,
    TABLES,
    column_names,
    create_sql,
)

__all__ = [
    "create_store",
    "StoreWriter",
    "StoreBusy",
    "DataWarning",
    "warn_unserved",
    "read_meta",
    "table_counts",
]

# The fund mod asks the client for net values from this day on: earlier rows are kept in the
# store but never reach a backtest.
SERVED_FROM = np.datetime64("2005-01-04", "ns")


class DataWarning(UserWarning):
    """Data that load but will not be used as the user may expect."""


def warn_unserved(nav: pd.DataFrame, source: str) -> None:
    """Warn once when net values are dated before the first day a backtest asks for."""
    dates = nav["datetime"].to_numpy("datetime64[ns]")
    early = dates < SERVED_FROM
    if not early.any():
        return
    first = int(np.argmin(np.where(early, dates, np.datetime64("2262-01-01", "ns"))))
    funds = nav["order_book_id"][early].nunique()
    warnings.warn(
        f"{source}: {int(early.sum())} net values of {funds} fund(s) are dated before "
        f"2005-01-04 and are not served (a backtest asks for net values from that day on); "
        f"the first: fund {nav['order_book_id'].iloc[first]!r} on "
        f"{np.datetime_as_string(dates[first], unit='D')}",
        DataWarning,
        stacklevel=3,
    )


class StoreBusy(OSError):
    """Another writer is building the same store."""


def _lock(path: str) -> int:
    """Take the store's write lock (PATH + ".lock"); returns its file descriptor.

    The holder removes the lock file before letting go, so a lock is only good if the file
    locked is still the one at that path: otherwise it is taken again on the new file.
    """
    lock_path = path + ".lock"
    while True:
        # never through a link: the lock file is made here, not wherever a link points
        fd = os.open(
            lock_path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o644
        )
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise StoreBusy(
                f"another import is writing {path}; try again when it has finished"
            ) from None
        try:
            current = os.path.samestat(os.fstat(fd), os.stat(lock_path))
        except FileNotFoundError:
            current = False
        if current:
            return fd
        os.close(fd)


def _unlock(path: str, fd: int) -> None:
    try:
        os.remove(path + ".lock")
    except FileNotFoundError:
        pass
    os.close(fd)


def _build_prefix(path: str) -> str:
    return os.path.join(
        os.path.dirname(os.path.abspath(path)), f".{os.path.basename(path)}."
    )


class StoreWriter:
    """Builds a store in a folder of its own; `commit` moves it over PATH, `abort` (or an error) drops it.

    `append` takes frames whose columns are exactly the table's, already checked: it is the fast
    path for generated data. Rows should arrive sorted by fund and date.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        overwrite: bool = False,
        memory_limit: str | None = None,
    ) -> None:
        self.path = os.fspath(path)
        check_target(self.path, overwrite)
        self._con: duckdb.DuckDBPyConnection | None = None
        self._lock_fd: int | None = _lock(self.path)
        self._folder: str | None = None
        try:
            # Holding the lock, any build folder left of this store is a dead writer's.
            for stale in glob.glob(
                glob.escape(_build_prefix(self.path)) + "*.building"
            ):
                shutil.rmtree(stale, ignore_errors=True)
            self._folder = tempfile.mkdtemp(
                prefix=os.path.basename(_build_prefix(self.path)),
                suffix=".building",
                dir=os.path.dirname(os.path.abspath(self.path)),
            )
            self.tmp = os.path.join(self._folder, "store.duckdb")
            config: dict[str, str | bool | int | float | list[str]] = (
                {"memory_limit": memory_limit} if memory_limit else {}
            )
            self._con = duckdb.connect(config=config)
            self._con.execute("SET enable_progress_bar = false")
            # Small row groups: a one-fund query then scans about 16k rows instead of 123k.
            try:
                self._con.execute(
                    "ATTACH ? AS store (ROW_GROUP_SIZE 16384)", [self.tmp]
                )
            except (
                duckdb.Error
            ):  # an engine without the option writes its default row groups
                self._con.execute("ATTACH ? AS store", [self.tmp])
            self._con.execute("USE store")
            for table in TABLE_NAMES:
                self._con.execute(create_sql(table))
        except BaseException:
            self.abort()
            raise
        self._has_dates = False
        self.rows = dict.fromkeys(TABLES, 0)

    def append(self, table: str, frame: pd.DataFrame) -> None:
        """Insert the rows of `frame` (columns named as the table's) into `table`."""
        if table not in TABLES:
            raise ValueError(f"no table {table!r} in a store")
        if self._con is None:
            raise RuntimeError("the store writer is closed")
        # columns that close a layout and that writers made before them leave out: their default
        later = [
            c
            for c in TABLES[table]
            if c.name in OPTIONAL_COLUMNS.get(table, ()) and c.name not in frame.columns
        ]
        if later:
            frame = frame.assign(**{c.name: c.default for c in later})
        cols = ", ".join(column_names(table))
        self._con.register("_incoming", frame)
        try:
            self._con.execute(
                f"INSERT INTO {table} ({cols}) SELECT {cols} FROM _incoming"
            )
        finally:
            self._con.unregister("_incoming")
        self.rows[table] += len(frame)
        self._has_dates |= table == "trading_dates"

    def commit(self, meta: Mapping[str, object] | None = None) -> None:
        """Write `meta`, fill trading_dates from the NAV dates when none were given, and publish."""
        if self._con is None:
            raise RuntimeError("the store writer is closed")
        con = self._con
        if not self._has_dates:
            con.execute(
                "INSERT INTO trading_dates SELECT DISTINCT datetime FROM nav ORDER BY 1"
            )
            self.rows["trading_dates"] = _session.one_row(
                con.execute("SELECT count(*) FROM trading_dates")
            )[0]
        values = {
            "schema_version": SCHEMA_VERSION,
            "synthetic": "false",
            "description": "",
        }
        values.update({str(k): _meta_text(v) for k, v in (meta or {}).items()})
        con.executemany("INSERT INTO meta VALUES (?, ?)", sorted(values.items()))
        con.execute("CHECKPOINT")
        con.close()
        self._con = None
        os.replace(self.tmp, self.path)
        _session.forget(self.path)
        # the verdict beside it was the old file's; the new one is checked on its first open
        _session.drop_verdict(self.path)
        self._release()

    def abort(self) -> None:
        """Drop the half-built store."""
        if self._con is not None:
            self._con.close()
            self._con = None
        self._release()

    def _release(self) -> None:
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None
        if self._lock_fd is not None:
            _unlock(self.path, self._lock_fd)
            self._lock_fd = None

    def __enter__(self) -> StoreWriter:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self._con is not None or self._lock_fd is not None:
            self.abort()


def create_store(
    path: str | os.PathLike[str],
    *,
    instruments: pd.DataFrame,
    nav: pd.DataFrame,
    transaction_status: pd.DataFrame | None = None,
    dividend: pd.DataFrame | None = None,
    split: pd.DataFrame | None = None,
    trading_dates: pd.DataFrame | Iterable[object] | None = None,
    meta: Mapping[str, object] | None = None,
    overwrite: bool = False,
    fee_schedule: pd.DataFrame | None = None,
) -> str:
    """Write a store at `path` from frames whose columns are those of the client's answers.

    nav: order_book_id, datetime, unit_net_value[, acc_net_value, adjusted_net_value,
    daily_profit, weekly_yield]; transaction_status: order_book_id, datetime, subscribe_status,
    redeem_status[, subscribe_upper_limit, subscribe_lower_limit, redeem_lower_limit];
    dividend: order_book_id, ex_dividend_date, book_closure_date, payable_date,
    dividend_before_tax; split: order_book_id, ex_dividend_date, split_ratio; trading_dates: a
    `date` column or a sequence of dates (default: every NAV date); fee_schedule:
    order_book_id, side, lower_bound[, upper_bound, rate, fixed_fee, discount]. Optional columns left out
    are empty (NaN / None); index levels named like a column count as that column. Every fund
    named must be among the instruments. Raises ValueError naming the table, row, column,
    fund and value of the first bad cell; an existing store is then left unchanged.
    """
    target = os.fspath(path)
    check_target(target, overwrite)
    given = {
        "instruments": instruments,
        "nav": nav,
        "transaction_status": transaction_status,
        "dividend": dividend,
        "split": split,
        "trading_dates": _dates_frame(trading_dates),
        "fee_schedule": fee_schedule,
    }
    tables = normalise_tables({name: f for name, f in given.items() if f is not None})
    write_store(target, tables, meta, overwrite=overwrite)
    return target


def write_store(
    path: str,
    tables: Mapping[str, pd.DataFrame],
    meta: Mapping[str, object] | None,
    *,
    overwrite: bool,
) -> dict[str, int]:
    """Write normalised `tables` to `path`; returns the row count of each table."""
    with StoreWriter(path, overwrite=overwrite) as writer:
        for name, frame in tables.items():
            writer.append(name, frame)
        writer.commit(meta)
    return writer.rows


def check_target(path: str, overwrite: bool) -> None:
    """Fail early when `path` cannot receive a store."""
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"folder of the store does not exist: {parent}")
    if os.path.isdir(path):
        raise IsADirectoryError(f"store path is a folder: {path}")
    if os.path.exists(path) and not overwrite:
        raise FileExistsError(
            f"store already exists: {path} (pass overwrite to replace it)"
        )


def read_meta(con: duckdb.DuckDBPyConnection) -> dict[str, str]:
    """The key/value pairs of a store's meta table."""
    return dict(con.execute("SELECT key, value FROM meta ORDER BY key").fetchall())


def table_counts(con: duckdb.DuckDBPyConnection) -> dict[str, int]:
    """Row count of every data table of a store (an optional table it lacks is left out)."""
    present = {
        row[0]
        for row in con.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = 'main'"
        ).fetchall()
    }
    return {
        t: _session.one_row(con.execute(f"SELECT count(*) FROM {t}"))[0]
        for t in TABLES
        if t in present
    }


def _dates_frame(dates: pd.DataFrame | Iterable[object] | None) -> pd.DataFrame | None:
    if dates is None or isinstance(dates, pd.DataFrame):
        return dates
    return pd.DataFrame({"date": list(dates)})


def _meta_text(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)
