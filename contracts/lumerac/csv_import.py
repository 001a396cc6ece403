"""Loading a user's own fund data from a folder of CSV files into a store.

One file per table, named after it: instruments.csv and nav.csv are needed; transaction_status.csv,
dividend.csv, split.csv, trading_dates.csv and fee_schedule.csv may be left out (no rows; trading
dates then are the Shanghai exchange's trading days over the span of the net values and statuses;
funds without fee tiers follow the defaults of their type). Column names are those of the client's answers (see `lumerac.store.create_store`).
Files are UTF-8; ids are read as text, so leading zeros stay. Dates are YYYY-MM-DD, YYYYMMDD or
YYYY/MM/DD; an empty cell is a missing value. The first bad cell stops the import with an error
that names the file, the line and the column, and the store is left as it was.
"""

from __future__ import annotations

import csv
import io
import os
from pathlib import Path

import numpy as np
import pandas as pd

from ._calendar import exchange_days
from ._checks import Where, normalise_tables
from .store import warn_unserved, write_store

FILES = {
    "instruments": "instruments.csv",
    "nav": "nav.csv",
    "transaction_status": "transaction_status.csv",
    "dividend": "dividend.csv",
    "split": "split.csv",
    "trading_dates": "trading_dates.csv",
    "fee_schedule": "fee_schedule.csv",
}
NEEDED = ("instruments", "nav")


def read_text_csv(path: Path) -> tuple[pd.DataFrame, np.ndarray]:
    """Every cell of a CSV file as text ("" when empty), and the file line of each row.

    Lines end in LF, CRLF or CR. Blank lines are dropped; the line numbers still count them. A row with more or fewer
    fields than the header names is an error naming the file and the line: a missing field
    is never read as an empty cell, nor an extra one taken for a row label.
    """
    name = path.name
    try:
        text = path.read_bytes().decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise ValueError(
            f"{name}: not UTF-8 text (byte {exc.start} cannot be read)"
        ) from None
    if not text.strip():
        raise ValueError(
            f"{name}: the file is empty (the first line must name the columns)"
        )
    if (
        '"' in text
    ):  # quoted cells may hold commas and line breaks: the csv module reads them
        columns, rows, lines = _records(name, text)
        frame = pd.DataFrame(rows, columns=columns, dtype=str)
        if not rows:
            frame = pd.DataFrame({c: pd.Series([], dtype=str) for c in columns})
        return frame, np.asarray(lines, dtype=np.int64)
    # Lines may end in LF, CRLF or a lone CR (old Mac files, some spreadsheet exports): read all
    # three as line ends, as the csv module does for quoted files above.
    if "\r" in text:
        text = text.replace("\r\n", "\n").replace("\r", "\n")
    _check_fields(
        name, text
    )  # one record per line: counted quickly, then read by pandas
    try:
        frame = pd.read_csv(
            io.StringIO(text),
            dtype=str,
            keep_default_na=False,
            na_filter=False,
            skip_blank_lines=False,
        )
    except pd.errors.ParserError as exc:
        raise ValueError(f"{name}: {exc}") from None
    frame.columns = [str(c).strip() for c in frame.columns]
    line_numbers = np.arange(len(frame), dtype=np.int64) + 2  # line 1 is the header
    blank = (
        (frame == "").all(axis=1).to_numpy()
        if len(frame.columns)
        else np.zeros(len(frame), bool)
    )
    return frame.loc[~blank].reset_index(drop=True), line_numbers[~blank]


def _header(name: str, cells: list[str]) -> list[str]:
    columns = [cell.strip() for cell in cells]
    seen: set[str] = set()
    for column in columns:
        if column in seen:
            raise ValueError(f"{name}: column {column!r} is named twice in the header")
        seen.add(column)
    return columns


def _wrong_count(name: str, line: int, fields: int, columns: int) -> ValueError:
    return ValueError(
        f"{name} line {line}: {fields} fields, but the header names {columns}"
    )


def _check_fields(name: str, text: str) -> None:
    """Every non-blank line of unquoted text has as many fields as the header (line 1)."""
    lines = text.split("\n")
    columns = _header(name, lines[0].rstrip("\r").split(","))
    want = len(columns) - 1
    for number, line in enumerate(lines[1:], start=2):
        if line.count(",") != want and line.replace(",", "").strip():
            raise _wrong_count(name, number, line.count(",") + 1, len(columns))


def _records(name: str, text: str) -> tuple[list[str], list[list[str]], list[int]]:
    """The header, the non-blank records and the line each starts on, read by the csv module."""
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    try:
        columns = _header(name, next(reader))
        rows: list[list[str]] = []
        lines: list[int] = []
        line = reader.line_num + 1  # the line the next record starts on
        for record in reader:
            if any(cell.strip() for cell in record):
                if len(record) != len(columns):
                    raise _wrong_count(name, line, len(record), len(columns))
                rows.append(record)
                lines.append(line)
            line = reader.line_num + 1
    except csv.Error as exc:
        raise ValueError(f"{name} line {reader.line_num}: {exc}") from None
    return columns, rows, lines


def _exchange_calendar(tables: dict[str, pd.DataFrame]) -> pd.DataFrame:
    """The exchange's trading days over the span of the net values and statuses."""
    dates = [tables["nav"]["datetime"].to_numpy("datetime64[ns]")]
    if "transaction_status" in tables:
        dates.append(
            tables["transaction_status"]["datetime"].to_numpy("datetime64[ns]")
        )
    every = np.concatenate(dates)
    if len(every) == 0:
        return pd.DataFrame({"date": np.array([], dtype="datetime64[ns]")})
    days = exchange_days(
        every.min(),
        every.max(),
        "nav.csv: the dates of the net values and statuses",
        "give the trading days as trading_dates.csv",
    )
    return pd.DataFrame({"date": days.astype("datetime64[ns]")})


def import_csv_dir(
    csv_dir: str | os.PathLike[str], store: str | os.PathLike[str]
) -> dict[str, int]:
    """Check every file of `csv_dir`, then write the store (replacing `store` only on success)."""
    folder = Path(csv_dir)
    if not folder.is_dir():
        raise FileNotFoundError(f"CSV folder not found: {folder}")
    frames: dict[str, pd.DataFrame] = {}
    wheres: dict[str, Where] = {}
    for table, file in FILES.items():
        path = folder / file
        if not path.is_file():
            if table in NEEDED:
                raise FileNotFoundError(f"{file} is missing in {folder}")
            continue
        frames[table], lines = read_text_csv(path)
        wheres[table] = Where(file, lines)
    tables = normalise_tables(frames, wheres)
    warn_unserved(tables["nav"], FILES["nav"])
    if "trading_dates" not in tables:
        tables["trading_dates"] = _exchange_calendar(tables)
    meta = {
        "synthetic": False,
        "description": f"imported from the CSV files of {folder.resolve()}",
    }
    return write_store(os.fspath(store), tables, meta, overwrite=True)
