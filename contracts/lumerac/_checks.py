"""The checks that turn input frames into rows of a store's tables (layouts in `_layouts`).

Input cells may be typed values (frames built in Python) or text (CSV files). Each check reports
the first bad cell as "<where>, column <name>: <value> <problem> (fund '<id>')", where <where> is
"nav.csv line 17" for a file and "nav row 3" for a frame.
"""

from __future__ import annotations

import datetime as dt
from dataclasses import dataclass
from typing import Any

import duckdb
import numpy as np
import pandas as pd

from ._layouts import (
    FEE_SIDES,
    FIRST_DATE,
    INT_LIMIT,
    KEYS,
    LAST_DATE,
    STATUS_WORDS,
    TABLES,
    Col,
)


@dataclass(frozen=True)
class Where:
    """Names the place of a row in error messages: a file line, or a row of a frame."""

    source: str
    lines: np.ndarray | None = None  # the file line of each row; None for a frame
    #: the file of each row, for a table gathered from several files (else `source` for all)
    files: np.ndarray | None = None

    def row(self, pos: int) -> str:
        if self.lines is not None:
            file = self.source if self.files is None else str(self.files[pos])
            return f"{file} line {int(self.lines[pos])}"
        return f"{self.source} row {pos}"


def normalise(
    table: str, frame: pd.DataFrame, where: Where, funds: set[str] | None = None
) -> pd.DataFrame:
    """Check `frame` against the layout of `table` and return its rows sorted by the table's key.

    Columns the layout has but the frame lacks get their default; index levels named like a
    column are used as that column. With `funds`, every row must name one of those funds.
    Raises ValueError naming the first bad cell.
    """
    cols = TABLES[table]
    frame = _lift_index(frame, cols)
    known = {c.name for c in cols}
    unknown = [str(c) for c in frame.columns if c not in known]
    if unknown:
        raise ValueError(
            f"{where.source}: unknown column {unknown[0]!r} (the columns of {table} are: "
            f"{', '.join(c.name for c in cols)})"
        )
    missing = [c.name for c in cols if c.required and c.name not in frame.columns]
    if missing:
        raise ValueError(f"{where.source}: missing column {missing[0]!r}")
    n = len(frame)
    ids = None
    if "order_book_id" in known:
        ids = _parse_ids(frame["order_book_id"], where)
        if funds is not None:
            stray = ~ids.isin(funds).to_numpy()
            if stray.any():
                pos = _first(stray)
                raise ValueError(
                    f"{where.row(pos)}: fund {ids.iloc[pos]!r} is not in instruments"
                )
    out: dict[str, object] = {}
    for col in cols:
        if col.name == "order_book_id":
            out[col.name] = ids
        elif col.name not in frame.columns:
            out[col.name] = _default_column(col, n)
        else:
            out[col.name] = _parse_column(col, frame[col.name], where, ids)
    result = pd.DataFrame(out, index=pd.RangeIndex(n))
    if table == "fee_schedule":
        result = _check_fee_tiers(frame, result, where)
    _check_unique(table, result, where)
    return result.sort_values(list(KEYS[table]), kind="stable").reset_index(drop=True)


def normalise_tables(
    frames: dict[str, pd.DataFrame], wheres: dict[str, Where] | None = None
) -> dict[str, pd.DataFrame]:
    """Normalise the frames of a whole store; every fund named must be an instrument."""
    if "instruments" not in frames or "nav" not in frames:
        raise ValueError("a store needs instruments and nav")
    wheres = wheres or {}
    out = {
        "instruments": normalise(
            "instruments",
            frames["instruments"],
            wheres.get("instruments", Where("instruments")),
        )
    }
    funds = set(out["instruments"]["order_book_id"])
    for name, frame in frames.items():
        if name != "instruments":
            where = wheres.get(name, Where(name))
            out[name] = normalise(
                name, frame, where, None if name == "trading_dates" else funds
            )
    return out


# --- parsing ---------------------------------------------------------------------------------


def _lift_index(frame: pd.DataFrame, cols: tuple[Col, ...]) -> pd.DataFrame:
    names = {c.name for c in cols}
    levels = [n for n in frame.index.names if n in names and n not in frame.columns]
    if levels:
        frame = frame.reset_index(level=levels)
    return frame.reset_index(drop=True)


def _text(s: pd.Series) -> tuple[pd.Series, np.ndarray]:
    """The cells of `s` as stripped text ("" when empty) and the mask of empty cells."""
    obj = s.astype(object)
    na = obj.isna().to_numpy()
    text = obj.where(~na, "").astype(str).str.strip().astype(object)
    return text, na | (text == "").to_numpy()


def _problem(
    where: Where, pos: int, col: str, raw: object, what: str, ids: pd.Series | None
) -> ValueError:
    fund = ""
    if ids is not None and col != "order_book_id":
        fund = f" (fund {ids.iloc[pos]!r})"
    return ValueError(f"{where.row(pos)}, column {col}: {raw!r} {what}{fund}")


def _first(mask: np.ndarray) -> int:
    return int(np.flatnonzero(mask)[0])


def _raw(s: pd.Series, pos: int) -> object:
    v = s.iloc[pos]
    return v.item() if isinstance(v, np.generic) else v


def _parse_ids(s: pd.Series, where: Where) -> pd.Series:
    text, empty = _text(s)
    obj = s.astype(object)
    if pd.api.types.infer_dtype(obj, skipna=True) not in ("string", "empty"):
        not_text = np.array([not isinstance(v, str) for v in obj], dtype=bool)
        pos = _first(not_text & ~obj.isna().to_numpy())
        raise _problem(where, pos, "order_book_id", _raw(s, pos), "is not text", None)
    if empty.any():
        pos = _first(empty)
        raise _problem(where, pos, "order_book_id", _raw(s, pos), "is empty", None)
    return text.reset_index(drop=True)


def _default_column(col: Col, n: int) -> object:
    if col.kind == "date":
        return np.full(n, np.datetime64("NaT"), dtype="datetime64[ns]")
    if col.kind == "float":
        return np.full(n, np.nan if col.default is None else float(col.default))
    if col.kind == "int":
        return pd.array([None] * n, dtype="Int64")
    if col.kind == "bool":
        return np.full(n, bool(col.default))
    return pd.Series([col.default] * n, dtype=object)


def _parse_column(
    col: Col, s: pd.Series, where: Where, ids: pd.Series | None
) -> object:
    if col.kind in ("float", "int") and pd.api.types.is_numeric_dtype(s.dtype):
        if pd.api.types.is_bool_dtype(s.dtype):
            raise _problem(where, 0, col.name, _raw(s, 0), "is not a number", ids)
        values = s.to_numpy(dtype=float, na_value=np.nan)
        return _check_numbers(col, s, values, np.isnan(values), where, ids)
    if col.kind == "date" and pd.api.types.is_datetime64_any_dtype(s.dtype):
        ser = s.dt.tz_localize(None) if getattr(s.dt, "tz", None) is not None else s
        out = ser.dt.normalize().to_numpy(dtype="datetime64[ns]")
        return _check_dates(col, s, out, np.isnat(out), where, ids)
    text, empty = _text(s)
    if col.kind in ("float", "int"):
        empty = empty | text.str.lower().isin(_NAN_WORDS).to_numpy()
        values = pd.to_numeric(text.where(~empty, None), errors="coerce").to_numpy(
            dtype=float, na_value=np.nan
        )
        bad = np.isnan(values) & ~empty
        if bad.any():
            pos = _first(bad)
            raise _problem(where, pos, col.name, _raw(s, pos), "is not a number", ids)
        return _check_numbers(col, s, values, empty, where, ids)
    if col.kind == "date":
        out = np.full(len(text), np.datetime64("NaT"), dtype="datetime64[ns]")
        for pattern, fmt in _DATE_FORMATS:
            match = text.str.match(pattern).to_numpy(dtype=bool) & ~empty
            if match.any():
                parsed = pd.to_datetime(text[match], format=fmt, errors="coerce")
                out[match] = parsed.dt.normalize().to_numpy(dtype="datetime64[ns]")
        bad = np.isnat(out) & ~empty
        if bad.any():
            pos = _first(bad)
            what = "is not a date (YYYY-MM-DD)"
            if _is_calendar_date(
                text.iloc[pos]
            ):  # a real date that timestamps cannot hold
                what = _OUTSIDE
            raise _problem(where, pos, col.name, _raw(s, pos), what, ids)
        return _check_dates(col, s, out, empty, where, ids)
    _check_filled(col, s, empty, where, ids)
    if col.kind == "bool":
        lower = text.str.lower()
        is_true = lower.isin(_TRUE).to_numpy()
        bad = ~(is_true | lower.isin(_FALSE).to_numpy() | empty)
        if bad.any():
            pos = _first(bad)
            raise _problem(
                where, pos, col.name, _raw(s, pos), "is not true or false", ids
            )
        return np.where(empty, bool(col.default), is_true)
    if col.kind == "status":
        bad = ~text.isin(STATUS_WORDS).to_numpy() & ~empty
        if bad.any():
            pos = _first(bad)
            words = ", ".join(STATUS_WORDS)
            raise _problem(
                where, pos, col.name, _raw(s, pos), f"is not a status ({words})", ids
            )
    return text.where(~empty, None).reset_index(drop=True)


def _check_filled(
    col: Col, s: pd.Series, empty: np.ndarray, where: Where, ids: pd.Series | None
) -> None:
    if col.non_empty and empty.any():
        pos = _first(empty)
        raise _problem(where, pos, col.name, _raw(s, pos), "is empty", ids)


_NAN_WORDS = ["nan", "na", "null", "none"]
_TRUE = ["true", "t", "yes", "y", "1", "1.0"]
_FALSE = ["false", "f", "no", "n", "0", "0.0"]
_DATE_FORMATS = (
    (r"^\d{4}-\d{1,2}-\d{1,2}$", "%Y-%m-%d"),
    (r"^\d{8}$", "%Y%m%d"),
    (r"^\d{4}/\d{1,2}/\d{1,2}$", "%Y/%m/%d"),
    (r"^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?$", "ISO8601"),
)


_OUTSIDE = "is outside the dates 1900-01-01 to 2261-12-31"
_OUT_OF_RANGE = f"is out of range (whole numbers from -{INT_LIMIT} to {INT_LIMIT})"


def _is_calendar_date(text: str) -> bool:
    for fmt in ("%Y-%m-%d", "%Y%m%d", "%Y/%m/%d"):
        try:
            dt.datetime.strptime(text[:10], fmt)
            return True
        except ValueError:
            pass
    return False


def _check_dates(
    col: Col,
    s: pd.Series,
    out: np.ndarray,
    empty: np.ndarray,
    where: Where,
    ids: pd.Series | None,
) -> np.ndarray:
    _check_filled(col, s, empty, where, ids)
    outside = ~np.isnat(out) & ((out < FIRST_DATE) | (out > LAST_DATE))
    if outside.any():
        pos = _first(outside)
        raise _problem(where, pos, col.name, _raw(s, pos), _OUTSIDE, ids)
    return out


def _check_numbers(
    col: Col,
    s: pd.Series,
    values: np.ndarray,
    empty: np.ndarray,
    where: Where,
    ids: pd.Series | None,
) -> object:
    _check_filled(col, s, empty, where, ids)
    present = ~np.isnan(values)
    inf = np.isinf(values)
    if inf.any():
        pos = _first(inf)
        raise _problem(
            where, pos, col.name, _raw(s, pos), "is not a finite number", ids
        )
    if col.minimum is not None:
        with np.errstate(invalid="ignore"):
            low = (values <= col.minimum) if col.positive else (values < col.minimum)
        low &= present
        if low.any():
            pos = _first(low)
            bound = "above" if col.positive else "at least"
            raise _problem(
                where,
                pos,
                col.name,
                _raw(s, pos),
                f"is not {bound} {col.minimum:g}",
                ids,
            )
    if col.below is not None:
        high = present & (values >= col.below)
        if high.any():
            pos = _first(high)
            raise _problem(
                where, pos, col.name, _raw(s, pos), f"is not below {col.below:g}", ids
            )
    if col.kind == "int":
        huge = present & (np.abs(values) > INT_LIMIT)
        if huge.any():
            pos = _first(huge)
            raise _problem(where, pos, col.name, _raw(s, pos), _OUT_OF_RANGE, ids)
        frac = present & (values != np.round(values))
        if frac.any():
            pos = _first(frac)
            raise _problem(
                where, pos, col.name, _raw(s, pos), "is not a whole number", ids
            )
        whole = pd.array(np.where(present, values, 0).astype(np.int64), dtype="Int64")
        whole[~present] = pd.NA
        return whole
    return values


def _check_unique(table: str, frame: pd.DataFrame, where: Where) -> None:
    keys = list(KEYS[table])
    dup = frame.duplicated(subset=keys, keep="first").to_numpy()
    if not dup.any():
        return
    pos = _first(dup)
    row = frame.iloc[pos]
    same = np.ones(len(frame), dtype=bool)
    for k in keys:
        same &= (frame[k] == row[k]).to_numpy()
    first = _first(same)
    what = ", ".join(f"{k} {_show(row[k])}" for k in keys)
    raise ValueError(
        f"{where.row(pos)}: duplicate row for {what} (first given at {where.row(first)})"
    )


def _show(value: object) -> str:
    if isinstance(value, (pd.Timestamp, np.datetime64)):
        return pd.Timestamp(value).date().isoformat()
    return repr(value)


def _check_fee_tiers(
    frame: pd.DataFrame, result: pd.DataFrame, where: Where
) -> pd.DataFrame:
    """Check each fund's fee tiers in the order given; returns `result` with discounts filled in.

    Each side of a fund starts at 0 and every tier starts where the one before it ends; a
    holding-period tier has an end in whole days; a subscription tier without an end is the last.
    """
    ids = result["order_book_id"]

    def problem(pos: int, col: str, what: str) -> ValueError:
        raw = _raw(frame[col], pos) if col in frame.columns else _raw(result[col], pos)
        return _problem(where, pos, col, raw, what, ids)

    side = result["side"].to_numpy(dtype=object)
    lower = result["lower_bound"].to_numpy(dtype=float)
    upper = result["upper_bound"].to_numpy(dtype=float)
    rate = result["rate"].to_numpy(dtype=float)
    fixed = result["fixed_fee"].to_numpy(dtype=float)
    discount = result["discount"].to_numpy(dtype=float)
    last: dict[tuple[str, str], int] = {}  # (fund, side) -> position of its tier before
    for pos in range(len(result)):
        if side[pos] not in FEE_SIDES:
            raise problem(pos, "side", "is not subscribe or redeem")
        redeem = side[pos] == "redeem"
        if np.isnan(rate[pos]) and np.isnan(fixed[pos]):
            raise problem(pos, "rate", "is empty: a tier needs a rate or a fixed_fee")
        if not (np.isnan(rate[pos]) or np.isnan(fixed[pos])):
            raise problem(
                pos,
                "fixed_fee",
                "is given beside a rate: a tier takes one or the other",
            )
        if redeem and not np.isnan(fixed[pos]):
            raise problem(
                pos, "fixed_fee", "is given for a redemption tier, which takes a rate"
            )
        if redeem and not np.isnan(discount[pos]) and discount[pos] != 1:
            raise problem(
                pos,
                "discount",
                "is given for a redemption tier (discounts scale subscriptions)",
            )
        if discount[pos] > 1:
            raise problem(pos, "discount", "is not at most 1")
        if redeem and np.isnan(upper[pos]):
            raise problem(
                pos, "upper_bound", "is empty: a holding-period tier needs an end"
            )
        if redeem and (lower[pos] % 1 or upper[pos] % 1):
            col = "lower_bound" if lower[pos] % 1 else "upper_bound"
            raise problem(pos, col, "is not a whole number of days")
        if upper[pos] <= lower[pos]:
            raise problem(
                pos,
                "upper_bound",
                f"is not above the tier's lower_bound {lower[pos]:g}",
            )
        key = (ids.iloc[pos], side[pos])
        before = last.get(key)
        if before is None:
            if lower[pos] != 0:
                raise problem(
                    pos,
                    "lower_bound",
                    f"is not 0: a fund's first {side[pos]} tier starts at 0",
                )
        elif np.isnan(upper[before]):
            raise problem(
                pos,
                "lower_bound",
                f"follows a tier without an end ({where.row(before)})",
            )
        elif lower[pos] < lower[before]:
            raise problem(
                pos,
                "lower_bound",
                f"is below the tier before it ({where.row(before)}): tiers go in ascending order",
            )
        elif lower[pos] < upper[before]:
            raise problem(
                pos,
                "lower_bound",
                f"overlaps the tier before it, which ends at {upper[before]:g} ({where.row(before)})",
            )
        elif lower[pos] > upper[before]:
            raise problem(
                pos,
                "lower_bound",
                f"leaves a gap after the tier before it, which ends at {upper[before]:g} ({where.row(before)})",
            )
        last[key] = pos
    result["discount"] = np.where(np.isnan(discount), 1.0, discount)
    return result


# --- values of a store already written -------------------------------------------------------

# Tables whose numbers a run reads, checked when a store is opened: a store edited by hand, or
# written by an older version, must not hand a run a net value of -1 or a dividend of 1e300.
CHECKED_ON_OPEN = ("instruments", "nav", "transaction_status", "dividend", "split")


def _date_column(table: str) -> str | None:
    for col in TABLES[table]:
        if col.kind == "date" and col.non_empty:
            return col.name
    return None


def _bad_sql(col: Col) -> str:
    """SQL that is true where a stored number of `col` breaks the rules the import applies."""
    c = col.name
    empty = f"({c} IS NULL OR isnan({c}))" if col.kind == "float" else f"{c} IS NULL"
    wrong = []
    if col.kind == "float":
        wrong.append(f"NOT isfinite({c})")
    else:
        wrong.append(f"abs({c}::HUGEINT) > {INT_LIMIT}")
    if col.minimum is not None:
        wrong.append(f"{c} {'<=' if col.positive else '<'} {col.minimum!r}")
    if col.below is not None:
        wrong.append(f"{c} >= {col.below!r}")
    given = f"(NOT {empty} AND ({' OR '.join(wrong)}))"
    return f"({empty} OR {given})" if col.non_empty else given


def _stored_problem(col: Col, value: Any) -> str:
    """Why a stored number broke the rules of `_bad_sql` (the same words as the import's)."""
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return "is empty"
    number = float(value)
    if col.kind == "float" and not np.isfinite(number):
        return "is not a finite number"
    if col.kind == "int" and abs(value) > INT_LIMIT:
        return _OUT_OF_RANGE
    if col.minimum is not None and col.positive and number <= col.minimum:
        return f"is not above {col.minimum:g}"
    if col.minimum is not None and number < col.minimum:
        return f"is not at least {col.minimum:g}"
    return f"is not below {col.below:g}"


def stored_value_problem(conn: duckdb.DuckDBPyConnection) -> str | None:
    """The first stored number a run cannot use, naming table, fund, day and column; or None.

    Each table a run reads numbers from is scanned once for numbers that the import
    would have refused (net values that are not finite and positive, dividends and splits out of
    bounds, negative delays, whole numbers out of range).
    """
    for table in CHECKED_ON_OPEN:
        cols = [c for c in TABLES[table] if c.kind in ("float", "int")]
        present = {
            row[0]
            for row in conn.execute(
                "SELECT column_name FROM information_schema.columns "
                "WHERE table_schema = 'main' AND table_name = ?",
                [table],
            ).fetchall()
        }
        cols = [c for c in cols if c.name in present]
        if not cols:
            continue
        date = _date_column(table)
        which = " ".join(f"WHEN {_bad_sql(c)} THEN '{c.name}'" for c in cols)
        keys = ", ".join(k for k in KEYS[table])
        shown = ", ".join(
            [f"CASE {which} END AS bad_column", "order_book_id"]
            + ([f"{date}::DATE::VARCHAR AS day"] if date else [])
            + [c.name for c in cols]
        )
        bad = " OR ".join(_bad_sql(c) for c in cols)  # names come from the layouts only
        # A quick scan that stops at the first bad row; only then the first in key order.
        if (
            conn.execute(f"SELECT 1 FROM {table} WHERE {bad} LIMIT 1").fetchone()
            is None
        ):
            continue
        cur = conn.execute(
            f"SELECT {shown} FROM {table} WHERE {bad} ORDER BY {keys} LIMIT 1"
        )
        names = [d[0] for d in cur.description]
        row = cur.fetchone()
        if row is None:
            continue
        found = dict(zip(names, row, strict=True))
        col = next(c for c in cols if c.name == found["bad_column"])
        value = found[col.name]
        place = f"fund {found['order_book_id']!r}" + (
            f" on {found['day']}" if date else ""
        )
        return (
            f"table {table!r}, {place}, column {col.name}: {value!r} "
            f"{_stored_problem(col, value)}"
        )
    return None
