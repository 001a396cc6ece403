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
from pathlib import Path
from typing import Any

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


def read_tables(
    path: str | os.PathLike[str],
) -> tuple[dict[str, pd.DataFrame], dict[str, Any], dict[str, Any]]:
    """(tables, summary, meta) of a folder written by ``write_tables``."""
    directory = Path(path)
    described = directory / "result.json"
    if not described.is_file():
        raise FileNotFoundError(
            f"no saved run in {str(directory)!r}: result.json not found"
        )
    verify_output(directory)
    meta = json.loads(described.read_text(encoding="utf-8"))
    if meta.get("format") != FORMAT:
        raise ValueError(f"{str(described)!r} does not describe a saved run")
    summary = json.loads((directory / "summary.json").read_text(encoding="utf-8"))
    summary = {k: math.nan if v is None else v for k, v in summary.items()}
    tables = {}
    for name, kind in meta.pop("tables").items():
        frame = pd.read_parquet(directory / f"{name}.parquet")
        frame.columns = [
            int(c) if t == "int" else c
            for c, t in zip(kind["columns"], kind["column_types"], strict=True)
        ]
        for column, dtype in zip(frame.columns, kind["dtypes"], strict=True):
            if str(frame[column].dtype) != dtype:
                frame[column] = frame[column].astype(dtype)
        frame.index.name = kind["index"]
        tables[name] = frame
    return tables, summary, meta
