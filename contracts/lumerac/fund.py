"""Fund queries over the open store: reference data, net values, trading status, dividends, splits.

Every query is parameterised: ids and dates travel as bound values, never as SQL text.
Dates come back as datetime64[ns]; numbers as float64 with NaN where a fund has no value.
"""

from __future__ import annotations

import datetime as dt
import operator
from collections.abc import Iterable
from dataclasses import dataclass
from functools import lru_cache
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from . import _batch, _session
from ._batch import _dates, _floats  # masked database columns as plain numpy
from ._batch import _objects as _unmask  # texts: None where the column is empty
from ._layouts import TABLES, column_names
from .share.errors import BadRequest

__all__ = [
    "FundRecord",
    "all_instruments",
    "instruments",
    "get_nav",
    "get_nav_columns",
    "get_nav_panel",
    "get_nav_spans",
    "get_published_panel",
    "get_status_panel",
    "get_status_spans",
    "get_transaction_status",
    "get_transaction_status_columns",
    "get_dividend",
    "get_split",
    "get_fee_schedule",
    "set_batch_budget",
]

_NAV_VALUES = _batch.NAV_VALUES
_STATUS_TEXT = _batch.STATUS_TEXT
_STATUS_LIMITS = _batch.STATUS_LIMITS
_INSTRUMENT_COLUMNS = column_names("instruments")
_EARLIEST = dt.date(1, 1, 1)
_LATEST = dt.date(9999, 12, 31)
_NS_FIRST = dt.date(1678, 1, 1)
_NS_LAST = dt.date(2262, 1, 1)
_NS_PER_DAY = 86_400 * 10**9


class FundRecord:
    """One fund's reference data; the instance `__dict__` is its full attribute table.

    Dates are `datetime.datetime` (None when unknown), `accrued_daily` is a bool, `round_lot`
    a float, `exchange` "" for funds that are not exchange-listed.
    """

    def __init__(self, **attributes: Any) -> None:
        self.__dict__.update(attributes)

    if TYPE_CHECKING:
        # Each attribute of the table, read as an attribute.
        def __getattr__(self, name: str) -> Any: ...

    def __repr__(self) -> str:
        return f"FundRecord(order_book_id={self.__dict__.get('order_book_id')!r}, symbol={self.__dict__.get('symbol')!r})"


def _instrument_select() -> str:
    """The instrument columns to select; a column the store predates reads as empty (NULL)."""
    present = set(
        _session.query(
            "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = 'main' AND table_name = 'instruments'"
        )["column_name"].tolist()
    )

    def select(c: str) -> str:
        if c not in present:
            return f"NULL AS {c}"
        return c

    return ", ".join(select(c) for c in _INSTRUMENT_COLUMNS)


# The instrument table of the open store, read once per store: every run lists the universe at
# start-up (the fund loader, the dividend store) and then asks for records of many funds.
_reference: dict[str, Any] = {}
_reference_key: Any = None


def _per_store(name: str, read: Any) -> Any:
    """``read()``'s answer, kept until another store (or the same file anew) is opened."""
    global _reference_key
    with _session._lock:
        key = _batch._store_key()
        if _reference_key is not key:
            _reference.clear()
            _reference_key = key
        if name not in _reference:
            _reference[name] = read()
        return _reference[name]


def _read_columns() -> dict[str, np.ndarray]:
    """The instrument table in one query, ordered by order_book_id."""
    cols = _instrument_select()
    return _session.query(f"SELECT {cols} FROM instruments ORDER BY order_book_id")


def _read_all_instruments() -> pd.DataFrame:
    data: dict[str, np.ndarray] = _per_store("columns", _read_columns)
    out: dict[str, Any] = {}
    for col in TABLES["instruments"]:
        values = data[col.name]
        if col.kind == "date":
            out[col.name] = _dates(values)
        elif col.kind == "float":
            out[col.name] = _floats(values)
        elif col.kind == "int":
            out[col.name] = pd.array(_unmask(values).tolist(), dtype="Int64")
        elif col.kind == "bool":
            out[col.name] = np.asarray(values, dtype=bool)
        else:
            out[col.name] = _unmask(values)
    return pd.DataFrame(out, columns=_INSTRUMENT_COLUMNS)


def all_instruments() -> pd.DataFrame:
    """One row per fund, every reference column, ordered by order_book_id (RangeIndex).

    Each call gets a frame of its own (a copy of the one read from the store)."""
    frame: pd.DataFrame = _per_store("frame", _read_all_instruments)
    return frame.copy()


def _python_values(values: np.ndarray) -> list[Any]:
    """A column as the Python values a row of the database gives: None where empty, dates as
    ``datetime.datetime``."""
    data = values.data if isinstance(values, np.ma.MaskedArray) else values
    if data.dtype.kind == "M":
        out = data.astype("datetime64[us]").astype(object)
    else:
        out = np.asarray(data, dtype=object)
    if isinstance(values, np.ma.MaskedArray):
        out = out.copy()
        out[np.ma.getmaskarray(values)] = None
    return out.tolist()  # type: ignore[no-any-return]


def _read_records() -> tuple[list[str], list[list[Any]], dict[str, int]]:
    """Every fund's record values, from the table's columns: (names, one list of values per
    column, the row of each id)."""
    data: dict[str, np.ndarray] = _per_store("columns", _read_columns)
    names = list(data)
    flags = {c.name for c in TABLES["instruments"] if c.kind == "bool"}
    columns = [
        np.ma.filled(data[n], False).astype(bool).tolist()  # the flag is never None
        if n in flags
        else _python_values(data[n])
        for n in names
    ]
    ids = columns[names.index("order_book_id")]
    return names, columns, {oid: pos for pos, oid in enumerate(ids)}


def instruments(order_book_ids: str | Iterable[str]) -> list[FundRecord]:
    """The records of the given funds, in the order first asked; unknown ids are skipped."""
    ids = _id_list(order_book_ids)
    if not ids:
        return []
    names, columns, row_of = _per_store("records", _read_records)
    rows = [row_of[i] for i in dict.fromkeys(ids) if i in row_of]
    if not rows:
        return []
    # the values of those rows, column by column (itemgetter gives a tuple for two rows or more)
    pick = operator.itemgetter(*rows)
    picked = (
        [pick(col) for col in columns]
        if len(rows) > 1
        else [(col[rows[0]],) for col in columns]
    )
    out: list[FundRecord] = []
    for values in zip(*picked, strict=True):
        record = FundRecord.__new__(FundRecord)
        record.__dict__.update(zip(names, values, strict=True))
        out.append(record)
    return out


@dataclass(frozen=True)
class NavColumns:
    """One fund's net values as arrays (read-only views of its batch)."""

    dates: np.ndarray  # datetime64[ns], ascending
    values: np.ndarray  # float64, one row per name
    names: list[str]


@dataclass(frozen=True)
class StatusColumns:
    """One fund's trading status as arrays (read-only views of its batch)."""

    dates: np.ndarray  # datetime64[ns], ascending
    texts: dict[
        str, np.ndarray
    ]  # subscribe_status, redeem_status: int8 (or int16) codes, -1 none
    words: tuple[str, ...]  # the texts of the codes
    limits: dict[str, np.ndarray]  # the three limit columns, float64


def get_nav_columns(
    order_book_id: str, start_date: object = None, end_date: object = None
) -> NavColumns | None:
    """What `get_nav` answers, as arrays without a frame; None when none."""
    found = _fund_slice(order_book_id, start_date, end_date, "nav")
    if found is None:
        return None
    table, cut, _ = found
    return NavColumns(table.dates[cut], table.columns["values"][:, cut], _NAV_VALUES)


def get_transaction_status_columns(
    order_book_id: str, start_date: object = None, end_date: object = None
) -> StatusColumns | None:
    """What `get_transaction_status` answers, as arrays without a frame; None when none, and
    BadRequest for a known fund whose status is not published at all."""
    oid = _one_id(order_book_id)
    idx = _batch.index()
    position = idx.position.get(oid)
    if position is None or idx.status_counts[position] == 0:
        # A known fund whose status is not published at all is a request the service cannot serve,
        # not an empty answer: callers then use the net values alone. (Nothing is read for it.)
        if oid in idx.instruments:
            raise BadRequest(f"no trading status is published for fund {oid!r}")
        return None
    found = _fund_slice(oid, start_date, end_date, "status")
    if found is None:
        return None
    table, cut, words = found
    return StatusColumns(
        table.dates[cut],
        {c: table.columns[c][cut] for c in _STATUS_TEXT},
        words,
        {c: table.columns[c][cut] for c in _STATUS_LIMITS},
    )


def get_nav_panel(
    order_book_ids: str | Iterable[str],
    dates: object,
    fields: str | Iterable[str] = "adjusted_net_value",
) -> dict[str, np.ndarray]:
    """Net values of many funds on the given dates, read with one query.

    ``dates``: ascending dates (anything ``pandas.DatetimeIndex`` takes). Returns one float64
    array of shape (funds, dates) per field, fund rows in the order asked, NaN where a fund
    has no value on a date; values on other dates are not read.
    """
    return _nav_panel(order_book_ids, dates, fields, published=False)


def get_published_panel(
    order_book_ids: str | Iterable[str],
    dates: object,
    fields: str | Iterable[str] = (),
) -> dict[str, np.ndarray]:
    """What `get_nav_panel` answers for ``fields`` (none by default), and under ``"published"``
    whether each fund published a unit net value or a daily profit on each date (bool, of shape
    (funds, dates)), read with one query: the days a fund published, without reading those two
    columns' values."""
    return _nav_panel(order_book_ids, dates, fields, published=True)


#: Whether a net-value row holds a unit net value or a daily profit (NULL and NaN hold none).
_PUBLISHED_SQL = (
    "(coalesce(NOT isnan(n.unit_net_value), false) "
    "OR coalesce(NOT isnan(n.daily_profit), false)) AS published"
)


def _nav_panel(
    order_book_ids: str | Iterable[str],
    dates: object,
    fields: str | Iterable[str],
    published: bool,
) -> dict[str, np.ndarray]:
    ids = _id_list(order_book_ids)
    names = [fields] if isinstance(fields, str) else list(fields)
    for name in names:
        if name not in _NAV_VALUES:
            raise BadRequest(
                f"unknown net-value field {name!r}; the fields are {', '.join(_NAV_VALUES)}"
            )
    days = _day_nanos(dates)
    out = {name: np.full((len(ids), len(days)), np.nan) for name in names}
    if published:
        out["published"] = np.zeros((len(ids), len(days)), dtype=bool)
    if not ids or not len(days) or not out:
        return out
    # names checked above
    columns = ", ".join([f"n.{name}" for name in names] + [_PUBLISHED_SQL] * published)
    # each row's fund as its place in the list asked and its date as a day number: narrow
    # columns, placed in the panel by a look-up over the days asked (no join on the dates)
    data = _batch._fetch(
        "WITH f AS (SELECT unnest(?::VARCHAR[]) AS order_book_id, "
        "generate_subscripts(?::VARCHAR[], 1) - 1 AS pos) "
        "SELECT f.pos::INTEGER AS pos, "
        "(n.datetime - DATE '1970-01-01')::INTEGER AS day, "
        f"{columns} FROM nav n JOIN f USING (order_book_id) "
        "WHERE n.datetime BETWEEN ? AND ?",
        [ids, ids, *_day_bounds(days)],
    )
    day_numbers = np.floor_divide(days, _NS_PER_DAY)
    first = int(day_numbers[0])
    column = np.full(int(day_numbers[-1]) - first + 1, -1, dtype=np.int64)
    # a day asked twice (two times of one day) is filled in its first column, then copied
    column[day_numbers[::-1] - first] = np.arange(len(days) - 1, -1, -1)
    day = np.asarray(data["day"], dtype=np.int64)
    day -= first
    cells = column[day]
    del day
    on_days = cells >= 0
    cells += np.asarray(data["pos"], dtype=np.int64) * len(days)
    # the usual case: every row on a day asked
    found = None if on_days.all() else on_days
    if found is not None:
        cells = cells[found]
    again = np.flatnonzero(day_numbers[1:] == day_numbers[:-1]) + 1
    for name, panel in out.items():
        if name == "published":
            values = np.ma.filled(data[name], False).astype(bool, copy=False)
        else:
            values = _floats(data[name])
        flat = panel.reshape(-1)
        flat[cells] = values if found is None else values[found]
        for k in again.tolist():
            panel[:, k] = panel[:, k - 1]
    return out


def get_status_panel(
    order_book_ids: str | Iterable[str],
    dates: object,
    column: str = "subscribe_status",
) -> tuple[np.ndarray, tuple[str, ...]]:
    """The last status each fund published on or before each date, read with one query.

    Returns int16 codes of shape (funds, dates), -1 where the fund had published none
    (a row without a status counts as none), and the words of the codes.
    """
    if column not in _STATUS_TEXT:
        raise BadRequest(
            f"unknown status column {column!r}; the columns are {', '.join(_STATUS_TEXT)}"
        )
    ids = _id_list(order_book_ids)
    days = _day_nanos(dates)
    codes = np.full((len(ids), len(days)), -1, dtype=np.int16)
    if not ids or not len(days):
        return codes, ()
    words = tuple(_batch.index().words)
    lo, hi = _day_bounds(days)
    # the rows after the first date, and each fund's last row on or before it, dated on it
    # (one row a fund on the first date: the one it published that day, when it did)
    data = _batch._fetch(
        f"WITH {_PANEL_KEYS}, "
        f"s AS (SELECT order_book_id, datetime, {column} AS status "
        f"FROM transaction_status WHERE {column} IS NOT NULL AND datetime <= ? "
        "AND order_book_id IN (SELECT order_book_id FROM f)), "
        "u AS (SELECT order_book_id, datetime, status FROM s WHERE datetime > ? "
        "UNION ALL SELECT order_book_id, ?::DATE, arg_max(status, datetime) "
        "FROM s WHERE datetime <= ? GROUP BY order_book_id) "
        "SELECT f.pos, d.col, "
        "list_position(?::VARCHAR[], u.status)::SMALLINT - 1 AS code "
        "FROM u JOIN f USING (order_book_id) JOIN d USING (datetime)",
        [*_panel_params(ids, days), hi, lo, lo, lo, list(words)],
    )
    found = np.full(codes.shape, -1, dtype=np.int16)
    found.flat[_panel_cells(data, len(days))] = np.asarray(data["code"], dtype=np.int16)
    # carried forward: each cell takes the code of the last cell with one
    at = np.where(found >= 0, np.arange(len(days)), -1)
    np.maximum.accumulate(at, axis=1, out=at)
    have = at >= 0
    codes[have] = found[np.nonzero(have)[0], at[have]]
    return codes, words


def get_nav_spans(
    order_book_ids: str | Iterable[str],
    start_date: object = None,
    end_date: object = None,
) -> pd.DataFrame:
    """The first and last date of each fund's net-value rows within the window and how many rows
    it has there: columns ``first_date``, ``last_date`` and ``rows`` (int64), indexed by
    ``order_book_id`` in the order asked (each fund once); a fund without rows in the window is
    left out. Served from the store's index where the window holds all of a fund's rows, the
    others read with one query."""
    ids = list(dict.fromkeys(_id_list(order_book_ids)))
    lo, hi = _window(start_date, end_date)
    lo_ns, hi_ns = _ns(lo), _ns(hi)
    idx = _batch.index()
    at = np.array([idx.position.get(oid, -1) for oid in ids], dtype=np.int64)
    known = at >= 0
    places = np.where(known, at, 0)
    counts = np.where(known, idx.nav_counts[places], 0)
    first = np.where(known, idx.nav_first[places], np.datetime64("NaT", "ns"))
    last = np.where(known, idx.nav_last[places], np.datetime64("NaT", "ns"))
    whole = (counts > 0) & (first >= lo_ns) & (last <= hi_ns)
    # a fund with rows outside the window: its rows within it counted by the store
    partial = np.flatnonzero((counts > 0) & ~whole)
    counts = np.where(whole, counts, 0)
    if len(partial):
        asked = [ids[k] for k in partial.tolist()]
        data = _session.query(
            "WITH f AS (SELECT unnest(?::VARCHAR[]) AS order_book_id, "
            "generate_subscripts(?::VARCHAR[], 1) - 1 AS pos) "
            "SELECT f.pos, min(n.datetime) AS first_date, max(n.datetime) AS last_date, "
            "count(*) AS n FROM nav n JOIN f USING (order_book_id) "
            "WHERE n.datetime BETWEEN ? AND ? GROUP BY f.pos",
            [asked, asked, lo, hi],
        )
        rows = partial[np.asarray(data["pos"], dtype=np.int64)]
        counts[rows] = np.asarray(data["n"], dtype=np.int64)
        first[rows] = _dates(data["first_date"])
        last[rows] = _dates(data["last_date"])
    have = counts > 0
    index = pd.Index(np.array(ids, dtype=object)[have], name="order_book_id")
    return pd.DataFrame(
        {
            "first_date": first[have],
            "last_date": last[have],
            "rows": counts[have].astype(np.int64),
        },
        index=index,
    )


def get_status_spans(
    order_book_ids: str | Iterable[str],
    start_date: object = None,
    end_date: object = None,
) -> pd.DataFrame:
    """The first and last date of each fund's trading-status rows within the window, read with
    one query: columns ``first_date`` and ``last_date``, indexed by ``order_book_id`` in the order
    asked (each fund once); a fund without rows in the window is left out."""
    ids = list(dict.fromkeys(_id_list(order_book_ids)))
    lo, hi = _window(start_date, end_date)
    data = _session.query(
        "WITH f AS (SELECT unnest(?::VARCHAR[]) AS order_book_id, "
        "generate_subscripts(?::VARCHAR[], 1) - 1 AS pos) "
        "SELECT f.pos, min(s.datetime) AS first_date, max(s.datetime) AS last_date "
        "FROM transaction_status s JOIN f USING (order_book_id) "
        "WHERE s.datetime BETWEEN ? AND ? GROUP BY f.pos ORDER BY f.pos",
        [ids, ids, lo, hi],
    )
    pos = np.asarray(data["pos"], dtype=np.int64)
    index = pd.Index(np.array(ids, dtype=object)[pos], name="order_book_id")
    return pd.DataFrame(
        {
            "first_date": _dates(data["first_date"]),
            "last_date": _dates(data["last_date"]),
        },
        index=index,
    )


def _day_nanos(dates: object) -> np.ndarray:
    days = pd.DatetimeIndex(dates)  # type: ignore[arg-type]
    nanos = days.as_unit("ns").asi8
    if len(nanos) > 1 and not (nanos[1:] > nanos[:-1]).all():
        raise BadRequest("panel dates must be ascending and distinct")
    return nanos


def _day_bounds(nanos: np.ndarray) -> list[dt.date]:
    first, last = pd.Timestamp(nanos[0]), pd.Timestamp(nanos[-1])
    return [first.date(), last.date()]


#: The funds asked with their panel rows (f) and the dates asked with their columns (d).
_PANEL_KEYS = (
    "f AS (SELECT unnest(?::VARCHAR[]) AS order_book_id, "
    "generate_subscripts(?::VARCHAR[], 1) - 1 AS pos), "
    "d AS (SELECT unnest(?::DATE[]) AS datetime, "
    "generate_subscripts(?::DATE[], 1) - 1 AS col)"
)


def _panel_params(ids: list[str], days: np.ndarray) -> list[Any]:
    dates = [d.date() for d in pd.DatetimeIndex(days)]
    return [ids, ids, dates, dates]


def _panel_cells(data: dict[str, np.ndarray], ndays: int) -> np.ndarray:
    """The flat positions in a (funds, days) panel of the rows read."""
    pos = np.asarray(data["pos"], dtype=np.int64)
    return pos * ndays + np.asarray(data["col"], dtype=np.int64)


def get_nav(
    order_book_id: str, start_date: object = None, end_date: object = None
) -> pd.DataFrame | None:
    """Net values of one fund in [start_date, end_date], indexed by `datetime`; None when none.

    Served from the fund's batch of neighbouring funds (read once, see `_batch`); the frame is a
    read-only view of the batch's rows.
    """
    nav = get_nav_columns(order_book_id, start_date, end_date)
    if nav is None:
        return None
    index = pd.DatetimeIndex(nav.dates, name="datetime")
    return pd.DataFrame(nav.values.T, index=index, columns=nav.names, copy=False)


def get_transaction_status(
    order_book_id: str, start_date: object = None, end_date: object = None
) -> pd.DataFrame | None:
    """Subscription/redemption status and limits of one fund per date, indexed by
    (`order_book_id`, `datetime`); None when the fund has no status in the window.

    The two status columns are categorical over the store's status words (shared by both
    columns, so they compare with each other and with text).
    """
    status = get_transaction_status_columns(order_book_id, start_date, end_date)
    if status is None:
        return None
    dates = status.dates
    # Built from levels and codes: the dates are unique and sorted, so no factorising is needed.
    levels: list[Any] = [
        pd.Index([order_book_id], dtype=object),
        pd.DatetimeIndex(dates),
    ]
    codes: list[Any] = [np.zeros(len(dates), dtype=np.int8), np.arange(len(dates))]
    index = pd.MultiIndex(
        levels=levels,
        codes=codes,
        names=["order_book_id", "datetime"],
        verify_integrity=False,
    )
    words = pd.CategoricalDtype(list(status.words))
    cols: dict[str, Any] = {
        c: pd.Categorical.from_codes(codes, dtype=words, validate=False)
        for c, codes in status.texts.items()
    }
    cols.update(status.limits)
    return pd.DataFrame(cols, index=index, copy=False)


def _fund_slice(
    order_book_id: object, start_date: object, end_date: object, table: str
) -> tuple[Any, slice, tuple[str, ...]] | None:
    """The batch table holding the fund's rows, the rows within the window and the status words;
    None when none."""
    oid = _one_id(order_book_id)
    lo, hi = _window_ns(start_date, end_date)
    found = _batch.block_for(oid)
    if found is None:
        return None
    _, block, slot = found
    rows = block.nav if table == "nav" else block.status
    cut = _batch.rows(rows, slot, lo, hi)
    if cut.stop <= cut.start:
        return None
    return rows, cut, block.words


def _window_ns(start: object, end: object) -> tuple[np.datetime64, np.datetime64]:
    """The window as nanosecond timestamps; the usual text windows are converted once."""
    if isinstance(start, str | None) and isinstance(end, str | None):
        return _text_window_ns(start, end)
    lo, hi = _window(start, end)
    return _ns(lo), _ns(hi)


@lru_cache(maxsize=64)
def _text_window_ns(
    start: str | None, end: str | None
) -> tuple[np.datetime64, np.datetime64]:
    lo, hi = _window(start, end)
    return _ns(lo), _ns(hi)


def prefetch(order_book_ids: str | Iterable[str]) -> None:
    """Read the rows of the funds asked, for the per-fund queries that follow, in one batch (one
    query a table) instead of one fund at a time; what those queries answer is unchanged."""
    _batch.prefetch(_id_list(order_book_ids))


def get_dividend(order_book_ids: str | Iterable[str]) -> pd.DataFrame | None:
    """Cash dividends of the given funds in one query, indexed by (`order_book_id`,
    `ex_dividend_date`) and sorted by both; None when none of them has a dividend."""
    ids = _id_list(order_book_ids)
    if not ids:
        return None
    data = _session.query(
        "SELECT order_book_id, ex_dividend_date, book_closure_date, payable_date, dividend_before_tax "
        "FROM dividend WHERE order_book_id IN (SELECT unnest(?::VARCHAR[])) "
        "ORDER BY order_book_id, ex_dividend_date",
        [list(dict.fromkeys(ids))],
    )
    if len(data["order_book_id"]) == 0:
        return None
    index = pd.MultiIndex.from_arrays(
        [_unmask(data["order_book_id"]), _dates(data["ex_dividend_date"])],
        names=["order_book_id", "ex_dividend_date"],
    )
    return pd.DataFrame(
        {
            "book_closure_date": _dates(data["book_closure_date"]),
            "payable_date": _dates(data["payable_date"]),
            "dividend_before_tax": _floats(data["dividend_before_tax"]),
        },
        index=index,
    )


def get_split(order_book_id: str) -> pd.DataFrame | None:
    """Unit splits of one fund, indexed by `ex_dividend_date`; None when it has none.

    Every fund's splits are read with one query on the first request and held.
    """
    oid = _one_id(order_book_id)
    found = _batch.splits().get(oid)
    if found is None:
        return None
    dates, ratios = found
    index = pd.DatetimeIndex(dates, name="ex_dividend_date")
    return pd.DataFrame({"split_ratio": ratios.copy()}, index=index)


def set_batch_budget(megabytes: float | None) -> None:
    """Memory (MiB) the client may hold for rows read in batches (default 256, or LUMERAC_BATCH_MB)."""
    _batch.set_budget(megabytes)


_FEE_COLUMNS = ["lower_bound", "upper_bound", "rate", "fixed_fee", "discount"]


def get_fee_schedule(order_book_id: str) -> pd.DataFrame | None:
    """A fund's fee tiers: columns side, lower_bound, upper_bound, rate, fixed_fee, discount (NaN where
    empty), subscription tiers first, each side by lower_bound; None when the fund has none (or the
    store holds no fee schedules)."""
    oid = _one_id(order_book_id)
    # every fund's tiers are read in one query when the first is asked for
    tiers = _batch.fee_schedules().get(oid)
    if tiers is None:
        return None
    return pd.DataFrame({c: tiers[c].copy() for c in ["side", *_FEE_COLUMNS]})


def get_trading_dates(start_date: object, end_date: object) -> pd.DatetimeIndex:
    """The store's trading dates within [start_date, end_date], ascending."""
    lo, hi = _window(start_date, end_date)
    data = _session.query(
        "SELECT date FROM trading_dates WHERE date BETWEEN ? AND ? ORDER BY date",
        [lo, hi],
    )
    return pd.DatetimeIndex(_dates(data["date"]))


# --- argument and result conversion ------------------------------------------------------------


def to_date(value: object, name: str = "date") -> dt.date:
    """A date from "YYYYMMDD" / "YYYY-MM-DD" text, an int YYYYMMDD, a date, datetime or Timestamp."""
    if isinstance(value, dt.datetime):  # pandas.Timestamp included
        if value != value:  # NaT
            raise BadRequest(f"{name} is not a date: {value!r}")
        return value.date()
    if isinstance(value, dt.date):
        return value
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise BadRequest(f"{name} is not a date: {value!r}")
        return to_date(pd.Timestamp(value), name)
    text = None
    if isinstance(value, str):
        text = value.strip()
    elif isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        text = str(int(value))
    if text is not None:
        try:
            if len(text) == 8 and text.isdigit():
                return dt.date(int(text[:4]), int(text[4:6]), int(text[6:]))
            return dt.date.fromisoformat(text)
        except ValueError:
            pass
    raise BadRequest(
        f"{name} is not a date (YYYYMMDD, YYYY-MM-DD or a date object): {value!r}"
    )


def _window(start: object, end: object) -> tuple[dt.date, dt.date]:
    lo = _EARLIEST if start is None else to_date(start, "start_date")
    hi = _LATEST if end is None else to_date(end, "end_date")
    return lo, hi


def _one_id(value: object) -> str:
    if not isinstance(value, str):
        raise BadRequest(f"order_book_id must be text, got {value!r}")
    return value


def _id_list(values: str | Iterable[str]) -> list[str]:
    if isinstance(values, str):
        return [values]
    if isinstance(values, (pd.Series, pd.Index, np.ndarray)):
        values = values.tolist()
    try:
        items = list(values)
    except TypeError:
        raise BadRequest(
            f"order_book_ids must be text or a sequence of text, got {values!r}"
        ) from None
    for v in items:
        if not isinstance(v, str):
            raise BadRequest(f"order_book_id must be text, got {v!r}")
    return items


def _ns(day: dt.date) -> np.datetime64:
    """`day` as a nanosecond timestamp, clamped to the range such timestamps can hold."""
    return np.datetime64(min(max(day, _NS_FIRST), _NS_LAST), "ns")
