"""Writing stores: `create_store` from data frames, and `StoreWriter` for bulk writers.

A store is one DuckDB file with the tables instruments, nav, transaction_status, dividend,
split, trading_dates, fee_schedule and meta. It is always built in PATH + ".tmp" and moved over PATH only
when complete, so a failed write leaves an existing store as it was.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from types import TracebackType

import duckdb
import pandas as pd

from . import _session
from ._tables import SCHEMA_VERSION, TABLE_NAMES, TABLES, column_names, create_sql, normalise_tables

__all__ = ["create_store", "StoreWriter", "read_meta", "table_counts"]


class StoreWriter:
    """Builds a store in PATH + ".tmp"; `commit` moves it over PATH, `abort` (or an error) drops it.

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
        self.tmp = self.path + ".tmp"
        _remove(self.tmp)
        _remove(self.tmp + ".wal")
        config = {"memory_limit": memory_limit} if memory_limit else {}
        self._con: duckdb.DuckDBPyConnection | None = duckdb.connect(config=config)
        self._con.execute("SET enable_progress_bar = false")
        # Small row groups: a one-fund query then scans about 16k rows instead of 123k.
        try:
            self._con.execute("ATTACH ? AS store (ROW_GROUP_SIZE 16384)", [self.tmp])
        except duckdb.Error:  # an engine without the option writes its default row groups
            self._con.execute("ATTACH ? AS store", [self.tmp])
        self._con.execute("USE store")
        for table in TABLE_NAMES:
            self._con.execute(create_sql(table))
        self._has_dates = False
        self.rows = dict.fromkeys(TABLES, 0)

    def append(self, table: str, frame: pd.DataFrame) -> None:
        """Insert the rows of `frame` (columns named as the table's) into `table`."""
        if table not in TABLES:
            raise ValueError(f"no table {table!r} in a store")
        if self._con is None:
            raise RuntimeError("the store writer is closed")
        cols = ", ".join(column_names(table))
        self._con.register("_incoming", frame)
        try:
            self._con.execute(f"INSERT INTO {table} ({cols}) SELECT {cols} FROM _incoming")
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
            con.execute("INSERT INTO trading_dates SELECT DISTINCT datetime FROM nav ORDER BY 1")
            self.rows["trading_dates"] = con.execute(
                "SELECT count(*) FROM trading_dates"
            ).fetchone()[0]
        values = {"schema_version": SCHEMA_VERSION, "synthetic": "false", "description": ""}
        values.update({str(k): _meta_text(v) for k, v in (meta or {}).items()})
        con.executemany("INSERT INTO meta VALUES (?, ?)", sorted(values.items()))
        con.execute("CHECKPOINT")
        con.close()
        self._con = None
        os.replace(self.tmp, self.path)
        _session.forget(self.path)

    def abort(self) -> None:
        """Drop the half-built store."""
        if self._con is not None:
            self._con.close()
            self._con = None
        _remove(self.tmp)
        _remove(self.tmp + ".wal")

    def __enter__(self) -> StoreWriter:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self._con is not None:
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
        raise FileExistsError(f"store already exists: {path} (pass overwrite to replace it)")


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
        t: con.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in TABLES if t in present
    }


def _dates_frame(dates: pd.DataFrame | Iterable[object] | None) -> pd.DataFrame | None:
    if dates is None or isinstance(dates, pd.DataFrame):
        return dates
    return pd.DataFrame({"date": list(dates)})


def _meta_text(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
