"""A finished run kept on disk and read back: its tables as parquet files, its figures as JSON.

A saved folder holds ``result.json`` (what the folder is: the benchmark, the annualisation, the
column types of each table), ``summary.json`` (every figure) and one ``<table>.parquet`` per
table. Column types are written beside the tables and restored on reading, so a fund id such as
"000311" stays text and a table reads back as it was written.
"""

from __future__ import annotations

import json
import math
import os
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from quorvex_mod_fund.tools.outputs import not_a_directory, verify_output

#: Tables of a saved run, by file name (without ``.parquet``).
TABLES = (
    "daily",
    "trades",
    "orders",
    "positions",
    "funds",
    "decisions",
    "monthly_returns",
    "redemption_fees",
    "benchmark",
    "stale",
)
FORMAT = "quorvex-result"
VERSION = 1


def _json_safe(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def write_tables(
    directory: Path,
    tables: dict[str, pd.DataFrame],
    summary: dict[str, Any],
    meta: dict[str, Any],
) -> None:
    """``result.json``, ``summary.json`` and the tables' parquet files into ``directory``."""
    if directory.exists() and not directory.is_dir():
        raise not_a_directory(directory)
    directory.mkdir(parents=True, exist_ok=True)
    kinds: dict[str, Any] = {}
    for name, table in tables.items():
        frame = table.copy()
        kinds[name] = {
            "columns": [str(c) for c in frame.columns],
            "column_types": [type(c).__name__ for c in frame.columns],
            "dtypes": [str(t) for t in frame.dtypes],
            "index": frame.index.name,
        }
        frame.columns = [str(c) for c in frame.columns]
        frame.to_parquet(directory / f"{name}.parquet", index=True)
    (directory / "summary.json").write_text(
        json.dumps({k: _json_safe(v) for k, v in summary.items()}, indent=2) + "\n",
        encoding="utf-8",
    )
    (directory / "result.json").write_text(
        json.dumps(
            {"format": FORMAT, "version": VERSION, **meta, "tables": kinds}, indent=2
        )
        + "\n",
        encoding="utf-8",
    )


#: Tables every saved run holds (a benchmark only when the run had one; the share of the value
#: held at stale prices only in runs saved since it is kept).
REQUIRED = tuple(t for t in TABLES if t not in ("benchmark", "stale"))
_TEXT_KINDS = frozenset({"object", "string", "str", "large_string"})


class SavedRunError(ValueError):
    """A saved run that cannot be read as it was written; the text names the file."""


def _broken(path: Path, what: str) -> SavedRunError:
    return SavedRunError("saved run file {!r}: {}".format(str(path), what))


def _json(path: Path, kind: type) -> Any:
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise _broken(path, "missing") from None
    except (OSError, UnicodeDecodeError, ValueError) as exc:
        raise _broken(path, "not readable JSON ({})".format(exc)) from None
    if not isinstance(value, kind):
        raise _broken(path, "not a JSON {}".format(kind.__name__))
    return value


def _fits(held: str, recorded: str) -> bool:
    """Whether a column read as ``held`` may take the recorded type without changing a value:
    the same type, any type into ``object``, text into text, or the same kind of number or
    time at another width."""
    if held == recorded or recorded == "object":
        return True
    if held in _TEXT_KINDS and recorded in _TEXT_KINDS:
        return True
    try:
        a, b = pd.api.types.pandas_dtype(held), pd.api.types.pandas_dtype(recorded)
    except TypeError:
        return False
    kinds = {getattr(a, "kind", None), getattr(b, "kind", None)}
    return len(kinds) == 1 and kinds <= {"f", "i", "u", "b", "M", "m"}


def _cast(values: pd.Series, dtype: str, path: Path, column: Any) -> pd.Series:
    """``values`` as ``dtype`` when every value reads back the same (a narrower width that
    would wrap 100000 into -96 or round a price is refused)."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            cast = values.astype(pd.api.types.pandas_dtype(dtype))
            same = bool(cast.astype(values.dtype).equals(values))
    except (TypeError, ValueError, OverflowError):
        same = False
    if not same:
        raise _broken(
            path,
            "column {!r}: its {} values do not fit {} as result.json says".format(
                column, values.dtype, dtype
            ),
        )
    return cast


def _table_path(directory: Path, name: Any, described: Path) -> Path:
    """A table's file, which must lie inside the folder."""
    if not isinstance(name, str) or name not in TABLES:
        raise _broken(described, "names an unknown table {!r}".format(name))
    path = directory / "{}.parquet".format(name)
    inside = directory.resolve()
    if not path.resolve().is_relative_to(inside):
        raise _broken(path, "lies outside the saved run's folder")
    return path


def _read_table(path: Path, kind: Any, described: Path) -> pd.DataFrame:
    try:
        frame = pd.read_parquet(path)
    except FileNotFoundError:
        raise _broken(path, "missing") from None
    except Exception as exc:  # whatever the parquet reader makes of a damaged file
        raise _broken(path, "not a readable table ({})".format(exc)) from None
    try:
        columns, types, dtypes = kind["columns"], kind["column_types"], kind["dtypes"]
        index = kind["index"]
        if not len(columns) == len(types) == len(dtypes) == len(frame.columns):
            raise ValueError
        frame.columns = [
            int(c) if t == "int" else c for c, t in zip(columns, types, strict=True)
        ]
    except (KeyError, TypeError, ValueError):
        raise _broken(
            described, "the description of {} does not fit it".format(path.name)
        ) from None
    for column, dtype in zip(frame.columns, dtypes, strict=True):
        held = str(frame[column].dtype)
        if held == str(dtype):
            continue
        if not _fits(held, str(dtype)):
            raise _broken(
                path,
                "column {!r} holds {} values, not {} as result.json says".format(
                    column, held, dtype
                ),
            )
        frame[column] = _cast(frame[column], str(dtype), path, column)
    frame.index.name = index
    return frame


def read_tables(
    path: str | os.PathLike[str],
) -> tuple[dict[str, pd.DataFrame], dict[str, Any], dict[str, Any]]:
    """(tables, summary, meta) of a folder written by ``write_tables``.

    Only the folder's own table files are read; a column keeps the type its data has unless the
    recorded type holds the same values; a damaged or missing file is one error naming it."""
    directory = Path(path)
    described = directory / "result.json"
    if not described.is_file():
        raise FileNotFoundError(
            f"no saved run in {str(directory)!r}: result.json not found"
        )
    verify_output(directory)
    meta = _json(described, dict)
    if meta.get("format") != FORMAT:
        raise ValueError(f"{str(described)!r} does not describe a saved run")
    summary = _json(directory / "summary.json", dict)
    summary = {k: math.nan if v is None else v for k, v in summary.items()}
    kinds = meta.pop("tables", None)
    if not isinstance(kinds, dict):
        raise _broken(described, "lists no tables")
    absent = [t for t in REQUIRED if t not in kinds]
    if absent:
        raise _broken(described, "lists no table {!r}".format(absent[0]))
    if not isinstance(meta.get("metrics"), list):
        raise _broken(described, "lists no metrics")
    for key, (fits, what) in _META.items():
        if meta.get(key) is not None and not fits(meta[key]):
            raise _broken(
                described, "{} must be {}, got {!r}".format(key, what, meta[key])
            )
    tables = {}
    for name, kind in kinds.items():
        table_path = _table_path(directory, name, described)
        tables[name] = _read_table(table_path, kind, described)
        absent = [c for c in _COLUMNS.get(name, ()) if c not in tables[name].columns]
        if absent:
            raise _broken(table_path, "has no column {!r}".format(absent[0]))
    return tables, summary, meta


def _number(value: Any) -> bool:
    return (
        isinstance(value, (int, float))
        and not isinstance(value, bool)
        and math.isfinite(value)
    )


#: The columns the reader takes from each table by name.
_COLUMNS = {
    "daily": ("unit_value",),
    "redemption_fees": ("fee",),
    "benchmark": ("price", "value", "return"),
    "stale": ("stale_share",),
}
#: The figures of result.json the reader uses: key -> (check, what it must be).
_META: dict[str, tuple[Any, str]] = {
    "periods": (
        lambda v: _number(v) and 0 < v <= 366 * 24,
        "a number of periods a year above 0, at most 8784",
    ),
    "risk_free": (
        lambda v: _number(v) and -1 < v < 1,
        "an annual rate between -1 and 1",
    ),
    "stale_days": (
        lambda v: _number(v) and float(v).is_integer() and 1 <= v <= 1_000_000,
        "a whole number of days from 1 to 1,000,000",
    ),
    "metrics": (
        lambda v: all(isinstance(m, str) for m in v),
        "a list of figure names",
    ),
}
