"""Net values and trading status of many funds at once, held in memory within a budget.

The per-fund queries of `lumerac.fund` are served from here. A request for a fund that is not held
reads a block of funds that are neighbours in store order (by order_book_id) with one query per
table, and later requests for any fund of the block are answered from memory. How many funds a
block holds follows the requests, as a file system reads ahead: a fund right after the last fund of
a held block (right before the first) starts a block of twice as many funds as that one, going on
the same way, so a pass in store order (either way) soon reads blocks as large as a quarter of the
memory budget allows; a fund with no held neighbour is read alone, so that funds asked for far
apart do not bring in neighbours nobody asked for, unless the rows of the whole store fit in half
the budget (then nothing read pushes out what is held, and the fund comes with its run of
neighbours that fits a block). A block never holds a fund already held. Blocks are held, least
recently used dropped first, while their rows take at most half of the budget.

How a block holds its rows (fund after fund, each fund's dates ascending):
- `dates`: datetime64[ns], one per row; `starts`: each fund's first row, and the end of the last;
- net values: one float64 array of shape (columns, rows), NaN where the store has none, so that a
  fund's frame is a view of it;
- statuses: `subscribe_status` and `redeem_status` as int8 (int16 past 127 words) codes into the
  store's status words (`Index.words`, sorted; -1 for none), never a Python object per row;
- limits: one float64 array per column.
Arrays are read-only: frames built on them share their memory.

Rows come in storage order, which is the key order of every store this client writes; a block whose
rows are not in key order (checked with a hash of each row's fund and with its dates) is read again
sorted by the query. Dates are read as day numbers (a plain integer column, cheaper to fetch than
the date column) and made nanoseconds here; a block's rows are fetched as columnar batches.
"""

from __future__ import annotations

import os
import threading
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any

import duckdb
import numpy as np
import pyarrow as pa

from . import _session

ENV_BUDGET = "LUMERAC_BATCH_MB"
DEFAULT_BUDGET_MB = 256.0

NAV_VALUES = [
    "unit_net_value",
    "acc_net_value",
    "adjusted_net_value",
    "daily_profit",
    "weekly_yield",
]
STATUS_TEXT = ["subscribe_status", "redeem_status"]
STATUS_LIMITS = ["subscribe_upper_limit", "subscribe_lower_limit", "redeem_lower_limit"]

#: Bytes a row takes in memory: the date and the numbers (and, while read, a fund hash).
_NAV_ROW_BYTES = 8 * (1 + len(NAV_VALUES)) + 8
_STATUS_ROW_BYTES = 8 + 2 * 2 + 8 * len(STATUS_LIMITS) + 8
#: A block takes at most budget / _BLOCK_SHARE (one fund at least); the blocks held take at most
#: budget / _HELD_SHARE (or the one block, when larger), what is being read aside.
_BLOCK_SHARE = 4
_HELD_SHARE = 2

_lock = threading.RLock()
_budget_mb: float | None = None
_index: StoreIndex | None = None
#: The blocks held by their first fund's position, least recently used first; the block holding
#: each fund (its first position, -1 for none); the bytes held.
_blocks: OrderedDict[int, Block] = OrderedDict()
_holder: np.ndarray | None = None
_held_bytes = 0
_splits: tuple[Any, dict[str, tuple[np.ndarray, np.ndarray]]] | None = None
_fees: tuple[Any, dict[str, dict[str, np.ndarray]]] | None = None


def set_budget(megabytes: float | None) -> None:
    """Memory (MiB) the client may hold for fetched rows; None: the environment's or the default."""
    global _budget_mb
    if megabytes is not None:
        megabytes = float(megabytes)
        if not megabytes > 0:
            raise ValueError(
                f"the batch memory budget must be a positive number of MiB, got {megabytes!r}"
            )
    global _index
    with _lock:
        _budget_mb = megabytes
        _forget_blocks()
        _index = None  # its runs of neighbours are cut to the budget


def budget_bytes() -> int:
    """The memory budget in bytes: set_budget's, else LUMERAC_BATCH_MB, else 256 MiB."""
    if _budget_mb is not None:
        return int(_budget_mb * 2**20)
    text = os.environ.get(ENV_BUDGET)
    if text:
        try:
            value = float(text)
        except ValueError:
            value = 0.0
        if not value > 0:
            raise ValueError(
                f"{ENV_BUDGET} must be a positive number of MiB, got {text!r}"
            )
        return int(value * 2**20)
    return int(DEFAULT_BUDGET_MB * 2**20)


def _store_key() -> Any:
    """What identifies the store's contents: the open connection (a store rewritten or opened anew
    gets a new one; the index holds the old one, so its identity is never reused)."""
    conn = _session._conn
    if conn is None:  # nothing open yet: opening it now gives the key
        _session.query("SELECT 1")
        conn = _session._conn
    return conn


def _forget_blocks() -> None:
    global _holder, _held_bytes
    _blocks.clear()
    _holder, _held_bytes = None, 0


@dataclass
class StoreIndex:
    """Every fund of the store in key order, its row counts per table and bytes held, the status words."""

    key: Any
    ids: np.ndarray  # sorted order_book_ids (objects, one per fund)
    position: dict[str, int]
    hashes: np.ndarray  # DuckDB's hash of each id, uint64
    nav_counts: np.ndarray
    status_counts: np.ndarray
    nav_first: (
        np.ndarray
    )  # each fund's first and last net-value date (datetime64[ns], NaT: none)
    nav_last: np.ndarray
    instruments: frozenset[str]
    words: list[str]
    sizes: np.ndarray  # bytes of each fund's rows in memory (both tables), int64
    regions: (
        np.ndarray
    )  # first position of each run of neighbours that fits a block, and the end


def _counts(table: str, dated: bool) -> dict[str, tuple[int, int, int, int]]:
    """Each fund's (hash, rows, first date, last date) in the table, dates as int64 nanoseconds
    (when ``dated``, else NaT's)."""
    dates = ", min(datetime) AS lo, max(datetime) AS hi" if dated else ""
    data = _session.query(
        f"SELECT order_book_id, hash(order_book_id) AS h, count(*) AS n{dates} "
        f"FROM {table} GROUP BY 1, 2"
    )
    nat = [np.iinfo(np.int64).min] * len(data["n"])
    lows = _dates(data["lo"]).view(np.int64).tolist() if dated else nat
    highs = _dates(data["hi"]).view(np.int64).tolist() if dated else nat
    return {
        oid: (int(h), int(n), lo, hi)
        for oid, h, n, lo, hi in zip(
            data["order_book_id"].tolist(),
            data["h"],
            data["n"],
            lows,
            highs,
            strict=True,
        )
    }


def _build_index(key: Any) -> StoreIndex:
    nav = _counts("nav", dated=True)
    status = _counts("transaction_status", dated=False)
    ids = sorted(set(nav) | set(status))
    hashes = np.array([(nav.get(i) or status[i])[0] for i in ids], dtype=np.uint64)
    none = (0, 0, np.iinfo(np.int64).min, np.iinfo(np.int64).min)
    nav_counts = np.array([nav.get(i, none)[1] for i in ids], dtype=np.int64)
    status_counts = np.array([status.get(i, none)[1] for i in ids], dtype=np.int64)
    nav_first = np.array([nav.get(i, none)[2] for i in ids], dtype=np.int64)
    nav_last = np.array([nav.get(i, none)[3] for i in ids], dtype=np.int64)
    words: list[str] = _session.query(
        "SELECT DISTINCT s FROM (SELECT subscribe_status AS s FROM transaction_status "
        "UNION SELECT redeem_status FROM transaction_status) WHERE s IS NOT NULL ORDER BY s"
    )["s"].tolist()
    instruments = frozenset(
        _session.query("SELECT order_book_id FROM instruments")[
            "order_book_id"
        ].tolist()
    )
    # Runs of neighbouring funds, each within a block's share of the budget (one fund at least).
    sizes = nav_counts * _NAV_ROW_BYTES + status_counts * _STATUS_ROW_BYTES
    limit = max(1, budget_bytes() // _BLOCK_SHARE)
    starts = [0]
    used = 0
    for pos, size in enumerate(sizes.tolist()):
        if used and used + size > limit:
            starts.append(pos)
            used = 0
        used += size
    starts.append(len(ids))
    return StoreIndex(
        key=key,
        ids=np.array(ids, dtype=object),
        position={oid: pos for pos, oid in enumerate(ids)},
        hashes=hashes,
        nav_counts=nav_counts,
        status_counts=status_counts,
        nav_first=nav_first.view("datetime64[ns]"),
        nav_last=nav_last.view("datetime64[ns]"),
        instruments=instruments,
        words=words,
        sizes=sizes,
        regions=np.array(starts, dtype=np.int64),
    )


def index() -> StoreIndex:
    """The index of the open store, built on first use and again when the store file changes."""
    global _index
    with _lock:
        key = _store_key()
        if _index is None or _index.key is not key:
            _forget_blocks()
            _index = _build_index(key)
        return _index


@dataclass
class Table:
    """The rows of one table for a block's funds."""

    dates: np.ndarray
    starts: np.ndarray
    columns: dict[str, np.ndarray]


@dataclass
class Block:
    first: int  # position of its first fund
    end: int  # position after its last fund
    nbytes: int  # what its rows take (as counted against the budget)
    nav: Table
    status: Table
    words: tuple[str, ...]  # the texts of the status codes


def _read_table(
    idx: StoreIndex,
    table: str,
    select: list[str],
    positions: np.ndarray,
    counts: np.ndarray,
    params: list[Any],
) -> tuple[dict[str, np.ndarray], np.ndarray]:
    """One query for the rows of the funds at `positions` (ascending) in key order (none when they
    have none), and each fund's first row."""
    block_counts = counts[positions]
    starts = np.zeros(len(block_counts) + 1, dtype=np.int64)
    np.cumsum(block_counts, out=starts[1:])
    if starts[-1] == 0:  # none of the funds has a row here: nothing to ask
        empty = {c.rsplit(" AS ", 1)[-1]: np.empty(0) for c in select}
        return {"datetime": np.empty(0, dtype="datetime64[ns]"), **empty}, starts
    columns = ", ".join(select)
    # dates as days since 1970-01-01: a plain integer column, made nanoseconds here in one pass
    sql = (
        f"SELECT hash(order_book_id) AS _fund, datetime - DATE '1970-01-01' AS datetime, "
        f"{columns} FROM {table} "
    )
    first, last = int(positions[0]), int(positions[-1])
    if last - first + 1 == len(positions):  # a run of neighbours
        sql += "WHERE order_book_id BETWEEN ? AND ?"
        keys: list[Any] = [idx.ids[first], idx.ids[last]]
    else:
        sql += "WHERE list_contains(?::VARCHAR[], order_book_id)"
        keys = [idx.ids[positions].tolist()]
    data = _fetch(sql, [*params, *keys])
    if not _in_key_order(data, idx.hashes[positions], block_counts, starts):
        data = _fetch(
            sql + f" ORDER BY order_book_id, {table}.datetime", [*params, *keys]
        )
    del data["_fund"]
    data["datetime"] = _day_nanos(data["datetime"])
    return data, starts


def _fetch(sql: str, params: list[Any]) -> dict[str, np.ndarray]:
    """The columns of a block's query, as ``_session.query`` gives them (float NULLs as NaN, any
    other NULL masked), fetched as columnar batches: about twice as fast as row-wise conversion for
    blocks of many rows. Float and NULL-free columns are views of the fetched buffers (read-only)."""
    with _session._lock:
        conn = _session._connection()
        try:
            # a result a one-row look-up left unread is run to its end first (a query of this
            # kind is refused while one is open)
            conn.complete()
            table = conn.sql(sql, params=params).to_arrow_table()
        except duckdb.Error as exc:
            raise _session._unreadable(exc) from None
    return {name: _numpy(table.column(name)) for name in table.column_names}


def _numpy(column: Any) -> np.ndarray:
    """A fetched column as numpy: floats with NaN for NULL, other columns masked where NULL."""
    if column.null_count == 0 or pa.types.is_floating(column.type):
        values: np.ndarray = column.to_numpy()
        return values  # (a float column's NULLs come as NaN)
    mask = column.is_null().to_numpy()
    filler = False if pa.types.is_boolean(column.type) else 0
    return np.ma.masked_array(column.fill_null(filler).to_numpy(), mask=mask)


def _in_key_order(
    data: dict[str, np.ndarray],
    hashes: np.ndarray,
    counts: np.ndarray,
    starts: np.ndarray,
) -> bool:
    fund = np.asarray(data["_fund"])
    if len(fund) != starts[-1] or not np.array_equal(fund, np.repeat(hashes, counts)):
        return False
    dates = data["datetime"]
    if isinstance(dates, np.ma.MaskedArray):
        if np.ma.getmaskarray(dates).any():  # an undated row: read again sorted
            return False
        dates = dates.data
    dates = np.asarray(dates)
    if len(dates) < 2:
        return True
    rising = dates[1:] > dates[:-1]
    firsts = starts[1:-1]
    rising[firsts[(firsts > 0) & (firsts < len(dates))] - 1] = (
        True  # a new fund starts at any date
    )
    return bool(rising.all())


def _dates(values: np.ndarray) -> np.ndarray:
    if isinstance(values, np.ma.MaskedArray):
        values = values.filled(np.datetime64("NaT"))
    return np.asarray(values).astype("datetime64[ns]")


_NS_PER_DAY = 86_400 * 10**9
_NAT = np.iinfo(np.int64).min


def _day_nanos(values: np.ndarray) -> np.ndarray:
    """Days since 1970-01-01 (NULL for none) as datetime64[ns], as ``_dates`` makes the dates."""
    mask = np.ma.getmaskarray(values) if isinstance(values, np.ma.MaskedArray) else None
    days = np.asarray(values.data if mask is not None else values)
    nanos = days.astype(np.int64, copy=not days.flags.writeable)
    nanos *= _NS_PER_DAY
    if mask is not None and mask.any():
        nanos[mask] = _NAT
    return nanos.view("datetime64[ns]")


def _floats(values: np.ndarray) -> np.ndarray:
    if isinstance(values, np.ma.MaskedArray):
        return np.where(
            np.ma.getmaskarray(values),
            np.nan,
            np.asarray(values.data, dtype=np.float64),
        )
    return np.asarray(values, dtype=np.float64)


def _floats_into(out: np.ndarray, values: np.ndarray) -> None:
    """``_floats(values)`` written into ``out`` (no array of its own on the way)."""
    if isinstance(values, np.ma.MaskedArray):
        np.copyto(out, values.data, casting="unsafe")
        mask = np.ma.getmaskarray(values)
        np.copyto(out, np.nan, where=mask)
    else:
        np.copyto(out, values, casting="unsafe")


def _codes(values: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """1-based positions (0 or NULL for none) as codes into the words, -1 for none."""
    if isinstance(values, np.ma.MaskedArray):
        values = values.filled(0)
    values = np.asarray(values)
    if values.itemsize == dtype.itemsize and values.flags.writeable:
        # the unsigned positions as the signed codes, in place
        codes = values.view(dtype)
    else:
        codes = values.astype(dtype)
    codes -= dtype.type(1)
    return codes


def _frozen(table: Table) -> Table:
    for array in (table.dates, table.starts, *table.columns.values()):
        array.flags.writeable = False
    return table


def _load_block(idx: StoreIndex, positions: np.ndarray) -> Block:
    """The rows of the funds at `positions` (ascending; a run of neighbours for a held block)."""
    data, starts = _read_table(idx, "nav", NAV_VALUES, positions, idx.nav_counts, [])
    values = np.empty((len(NAV_VALUES), int(starts[-1])), dtype=np.float64)
    for row, name in enumerate(NAV_VALUES):
        _floats_into(values[row], data[name])
    nav = Table(data["datetime"], starts, {"values": values})
    del data
    wide = len(idx.words) > 127
    code_type = np.dtype(np.int16 if wide else np.int8)
    sql_type = "USMALLINT" if wide else "UTINYINT"
    select = [
        f"list_position(?::VARCHAR[], {c})::{sql_type} AS {c}" for c in STATUS_TEXT
    ] + STATUS_LIMITS
    data, starts = _read_table(
        idx,
        "transaction_status",
        select,
        positions,
        idx.status_counts,
        [idx.words, idx.words],
    )
    columns = {c: _codes(data[c], code_type) for c in STATUS_TEXT}
    columns.update({c: _floats(data[c]) for c in STATUS_LIMITS})
    status = Table(data["datetime"], starts, columns)
    nbytes = int(idx.sizes[positions].sum())
    first, end = int(positions[0]), int(positions[-1]) + 1
    return Block(first, end, nbytes, _frozen(nav), _frozen(status), tuple(idx.words))


def _fund_table(table: Table, slot: int) -> Table:
    """The rows of the fund in `slot` as a table of its own (copied: it is held alone)."""
    lo, hi = int(table.starts[slot]), int(table.starts[slot + 1])
    columns = {c: np.array(a[..., lo:hi]) for c, a in table.columns.items()}
    starts = np.array([0, hi - lo], dtype=np.int64)
    return _frozen(Table(np.array(table.dates[lo:hi]), starts, columns))


def _span(idx: StoreIndex, holder: np.ndarray, position: int) -> tuple[int, int]:
    """The funds [first, end) to read for the fund at `position`, which is not held: next to a held
    block, twice as many funds as that block going on the same way; else, when the whole store
    fits in the held share, the fund's run of neighbours; else the fund alone."""
    funds = len(idx.ids)
    count, step = 1, 1
    if position > 0 and holder[position - 1] >= 0:
        count = 2 * (position - int(holder[position - 1]))
    elif position + 1 < funds and holder[position + 1] >= 0:
        count, step = (
            2 * _blocks[int(holder[position + 1])].end - 2 * (position + 1),
            -1,
        )
    elif int(idx.sizes.sum()) <= budget_bytes() // _HELD_SHARE:
        # the whole store can be held: the fund's run of neighbours, as far as none is held
        k = int(np.searchsorted(idx.regions, position, side="right")) - 1
        lo, hi = int(idx.regions[k]), int(idx.regions[k + 1])
        free = holder[lo:hi] < 0
        here = position - lo
        before = np.flatnonzero(~free[:here])
        after = np.flatnonzero(~free[here:])
        first = lo + (int(before[-1]) + 1 if len(before) else 0)
        end = lo + here + (int(after[0]) if len(after) else hi - lo - here)
        return first, end
    stop = min(funds, position + count) if step > 0 else max(-1, position - count)
    ahead = np.arange(position, stop, step)
    # up to the first fund held, within the block limit (the fund asked for whatever its size)
    held = np.flatnonzero(holder[ahead] >= 0)
    if len(held):
        ahead = ahead[: held[0]]
    used = np.cumsum(idx.sizes[ahead])
    limit = max(1, budget_bytes() // _BLOCK_SHARE)
    last = int(ahead[max(0, int(np.searchsorted(used, limit, side="right")) - 1)])
    return (position, last + 1) if step > 0 else (last, position + 1)


def _make_room(need: int) -> None:
    """Drop the least recently used blocks until `need` more bytes fit in the held share."""
    global _held_bytes
    room = budget_bytes() // _HELD_SHARE
    while _blocks and _held_bytes + need > room:
        _, block = _blocks.popitem(last=False)
        assert _holder is not None
        _holder[block.first : block.end] = -1
        _held_bytes -= block.nbytes


def block_for(order_book_id: str) -> tuple[StoreIndex, Block, int] | None:
    """The index, the held block holding the fund and the fund's place in it; None for an unknown id."""
    with _lock:
        idx = index()
        position = idx.position.get(order_book_id)
        if position is None:
            return None
        global _holder, _held_bytes
        if _holder is None or len(_holder) != len(idx.ids):
            _holder = np.full(len(idx.ids), -1, dtype=np.int64)
        first = int(_holder[position])
        if first >= 0:
            block = _blocks[first]
            _blocks.move_to_end(first)
            return idx, block, position - first
        first, end = _span(idx, _holder, position)
        _make_room(int(idx.sizes[first:end].sum()))
        block = _blocks[first] = _load_block(idx, np.arange(first, end))
        _holder[first:end] = first
        _held_bytes += block.nbytes
        return idx, block, position - first


def prefetch(order_book_ids: list[str]) -> None:
    """Read the rows of the funds asked that are not held with one query a table, each fund then
    held as a block of its own, as a fund read alone is: the requests for them that follow are
    answered from memory. Unknown ids are left to those requests; nothing is read when fewer than
    two funds are missing or when their rows do not fit the held share of the budget."""
    with _lock:
        idx = index()
        global _holder, _held_bytes
        if _holder is None or len(_holder) != len(idx.ids):
            _holder = np.full(len(idx.ids), -1, dtype=np.int64)
        found = {idx.position.get(oid) for oid in order_book_ids} - {None}
        positions = np.array(sorted(p for p in found if p is not None), dtype=np.int64)
        positions = positions[_holder[positions] < 0] if len(positions) else positions
        need = int(idx.sizes[positions].sum())
        if len(positions) < 2 or need > budget_bytes() // _HELD_SHARE:
            return
        _make_room(need)
        read = _load_block(idx, positions)
        for slot, position in enumerate(positions.tolist()):
            block = Block(
                position,
                position + 1,
                int(idx.sizes[position]),
                _fund_table(read.nav, slot),
                _fund_table(read.status, slot),
                read.words,
            )
            _blocks[position] = block
            _holder[position] = position
            _held_bytes += block.nbytes


def rows(table: Table, slot: int, lo: np.datetime64, hi: np.datetime64) -> slice:
    """The rows of the fund in `slot` dated within [lo, hi]."""
    start, stop = int(table.starts[slot]), int(table.starts[slot + 1])
    dates = table.dates[start:stop]
    if start == stop or (
        dates[0] >= lo and dates[-1] <= hi
    ):  # the usual case: all of them
        return slice(start, stop)
    first = int(np.searchsorted(dates, lo, side="left"))
    last = int(np.searchsorted(dates, hi, side="right"))
    return slice(start + first, start + max(first, last))


def splits() -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Every fund's splits (ex dates, ratios), read with one query and held with the index."""
    global _splits
    with _lock:
        idx = index()
        if _splits is None or _splits[0] is not idx.key:
            data = _session.query(
                "SELECT order_book_id, ex_dividend_date, split_ratio FROM split "
                "ORDER BY order_book_id, ex_dividend_date"
            )
            ids = np.asarray(data["order_book_id"], dtype=object)
            dates, ratios = (
                _dates(data["ex_dividend_date"]),
                _floats(data["split_ratio"]),
            )
            by_fund: dict[str, tuple[np.ndarray, np.ndarray]] = {}
            if len(ids):
                cut = np.flatnonzero(ids[1:] != ids[:-1]) + 1
                for lo, hi in zip(
                    [0, *cut.tolist()], [*cut.tolist(), len(ids)], strict=True
                ):
                    by_fund[ids[lo]] = (dates[lo:hi], ratios[lo:hi])
            _splits = (idx.key, by_fund)
        return _splits[1]


FEE_COLUMNS = ["lower_bound", "upper_bound", "rate", "fixed_fee", "discount"]


def fee_schedules() -> dict[str, dict[str, np.ndarray]]:
    """Every fund's fee tiers (side, then the tier columns; subscription tiers first, each side by
    lower bound), read with one query and held with the index; empty when the store holds none."""
    global _fees
    with _lock:
        idx = index()
        if _fees is None or _fees[0] is not idx.key:
            by_fund: dict[str, dict[str, np.ndarray]] = {}
            if _session.has_table("fee_schedule"):
                data = _session.query(
                    "SELECT order_book_id, side, lower_bound, upper_bound, rate, fixed_fee, "
                    "discount FROM fee_schedule "
                    "ORDER BY order_book_id, side DESC, lower_bound"
                )
                ids = np.asarray(data["order_book_id"], dtype=object)
                columns = {"side": _objects(data["side"])}
                columns.update({c: _floats(data[c]) for c in FEE_COLUMNS})
                if len(ids):
                    cut = np.flatnonzero(ids[1:] != ids[:-1]) + 1
                    for lo, hi in zip(
                        [0, *cut.tolist()], [*cut.tolist(), len(ids)], strict=True
                    ):
                        by_fund[ids[lo]] = {k: v[lo:hi] for k, v in columns.items()}
            _fees = (idx.key, by_fund)
        return _fees[1]


def _objects(values: np.ndarray) -> np.ndarray:
    """Texts as objects, None where the column is empty."""
    if isinstance(values, np.ma.MaskedArray):
        out = np.asarray(values.data, dtype=object).copy()
        out[np.ma.getmaskarray(values)] = None
        return out
    return values
